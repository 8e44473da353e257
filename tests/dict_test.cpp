/*
 * Tests dictionary lookup in its two modes: a halving search when the sorted flag is set, and
 * otherwise a scan from the front. Small literal tables show which item each mode picks and how
 * null pointers are treated, and a generated dictionary tries the halving search at several sizes.
 * The last test ties in the comparison function, whose order must be the one the halving search
 * relies on.
 */
#include <oru/utils/dict.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

/* Owns the key and value texts of a generated dictionary. */
struct owned_dict {
	// items points into these strings and dict points at items, so none of the vectors may change
	// once the constructor is done.
	std::vector<std::string> keys, values;
	std::vector<oru_dict_item> items;
	oru_dict dict{};

	owned_dict(size_t n, uint32_t flags)
	{
		for (size_t i = 0; i < n; i++) {
			char k[16];
			// The zero padding makes text order equal number order, which the sorted flag
			// requires; unpadded, "key11" would sort before "key3".
			std::snprintf(k, sizeof(k), "key%04zu", i * 2 + 1);	/* odd numbers only */
			keys.emplace_back(k);
			values.push_back("value" + std::to_string(i));
		}
		// A second loop, because a growing vector moves its strings and would leave pointers taken
		// in the first loop dangling.
		for (size_t i = 0; i < n; i++)
			items.push_back({keys[i].c_str(), values[i].c_str()});
		dict = {flags, static_cast<uint32_t>(items.size()), items.data()};
	}
};

TEST(dict_test, sorted_search_finds_every_key_and_misses_the_gaps)
{
	for (size_t n : {1u, 2u, 3u, 7u, 8u, 64u, 257u}) {
		SCOPED_TRACE(::testing::Message() << n << " items");
		owned_dict d(n, ORU_DICT_FLAG_SORTED);
		for (size_t i = 0; i < n; i++) {
			const oru_dict_item *item = oru_dict_lookup_item(&d.dict, d.keys[i].c_str());
			// Compares addresses: the lookup must return the dictionary's own item, not merely an
			// equal one.
			ASSERT_EQ(item, &d.items[i]) << d.keys[i];
			EXPECT_STREQ(oru_dict_lookup(&d.dict, d.keys[i].c_str()), d.values[i].c_str());
		}
		/* the even numbers fall between (or before, or after) the keys */
		for (size_t i = 0; i <= n; i++) {
			char k[16];
			// With n = 2 the probes are key0000, key0002 and key0004, around the keys key0001 and
			// key0003.
			std::snprintf(k, sizeof(k), "key%04zu", i * 2);
			EXPECT_EQ(oru_dict_lookup_item(&d.dict, k), nullptr) << k;
		}
		EXPECT_EQ(oru_dict_lookup_item(&d.dict, ""), nullptr);
		// "key" is a prefix of all the keys and sorts before them, while "zzz" sorts after them.
		EXPECT_EQ(oru_dict_lookup_item(&d.dict, "key"), nullptr);
		EXPECT_EQ(oru_dict_lookup_item(&d.dict, "zzz"), nullptr);
	}
}

TEST(dict_test, sorted_flag_is_trusted)
{
	/* descending keys that claim to be sorted: halving goes the wrong way and misses "c", which a
	 * scan finds */
	const oru_dict_item items[] = {{"c", "3"}, {"b", "2"}, {"a", "1"}};
	oru_dict sorted = ORU_DICT_INIT_SORTED_ARRAY(items);
	oru_dict unsorted = ORU_DICT_INIT_ARRAY(items);
	// The search starts at "b"; "c" is greater, so it moves right to "a", and there the range runs
	// out.
	EXPECT_EQ(oru_dict_lookup(&sorted, "c"), nullptr);
	EXPECT_STREQ(oru_dict_lookup(&unsorted, "c"), "3");
	/* the middle item is the first one compared */
	EXPECT_STREQ(oru_dict_lookup(&sorted, "b"), "2");
}

TEST(dict_test, sorted_middle_rounds_down)
{
	/* with 5 items the first middle is item 2; rounding up would give item 3 */
	const oru_dict_item items[] = {{"a", "0"}, {"k", "1"}, {"k", "2"}, {"k", "3"}, {"z", "4"}};
	oru_dict d = ORU_DICT_INIT_SORTED_ARRAY(items);
	// Among equal keys the halving search returns the one it meets first, not the one with the
	// lowest index as the scan does.
	EXPECT_EQ(oru_dict_lookup_item(&d, "k"), &items[2]);
}

TEST(dict_test, unsorted_scan_first_match_wins)
{
	const oru_dict_item items[] = {
		{"audio.rate", "44100"},
		{"audio.format", "S16"},
		{"audio.rate", "48000"},
		{"node.name", nullptr},
	};
	oru_dict d = ORU_DICT_INIT_ARRAY(items);
	EXPECT_EQ(d.n_items, 4u);
	EXPECT_EQ(oru_dict_lookup_item(&d, "audio.rate"), &items[0]);
	EXPECT_STREQ(oru_dict_lookup(&d, "audio.rate"), "44100");
	EXPECT_STREQ(oru_dict_lookup(&d, "audio.format"), "S16");
	// Neither a different case nor a mere prefix of a key is a match.
	EXPECT_EQ(oru_dict_lookup(&d, "audio.Rate"), nullptr);
	EXPECT_EQ(oru_dict_lookup(&d, "audio"), nullptr);
}

TEST(dict_test, null_value_is_found_as_item_but_yields_null)
{
	const oru_dict_item items[] = {ORU_DICT_ITEM("a", "1"), ORU_DICT_ITEM("b", nullptr)};
	for (uint32_t flags : {0u, ORU_DICT_FLAG_SORTED}) {
		SCOPED_TRACE(::testing::Message() << "flags " << flags);
		oru_dict d = {flags, 2, items};
		// lookup alone cannot tell a null value from a missing key; lookup_item can.
		EXPECT_EQ(oru_dict_lookup_item(&d, "b"), &items[1]);
		EXPECT_EQ(oru_dict_lookup(&d, "b"), nullptr);
	}
}

TEST(dict_test, empty_and_null_inputs_find_nothing)
{
	const oru_dict_item items[] = {{"a", "1"}};
	for (uint32_t flags : {0u, ORU_DICT_FLAG_SORTED}) {
		SCOPED_TRACE(::testing::Message() << "flags " << flags);
		oru_dict empty = {flags, 0, items};
		// Claims 3 items but has no array, so the pointer has to be tested as well as the count.
		oru_dict no_items = {flags, 3, nullptr};
		oru_dict one = {flags, 1, items};
		EXPECT_EQ(oru_dict_lookup_item(&empty, "a"), nullptr);
		EXPECT_EQ(oru_dict_lookup_item(&no_items, "a"), nullptr);
		EXPECT_EQ(oru_dict_lookup_item(nullptr, "a"), nullptr);
		EXPECT_EQ(oru_dict_lookup_item(&one, nullptr), nullptr);
		EXPECT_EQ(oru_dict_lookup(nullptr, "a"), nullptr);
	}
}

TEST(dict_test, null_item_key_never_matches)
{
	// The null key stands first, so that the table is also in order for the sorted lookups.
	const oru_dict_item items[] = {{nullptr, "x"}, {"a", "1"}, {"b", "2"}};
	oru_dict unsorted = ORU_DICT_INIT_ARRAY(items);
	oru_dict sorted = ORU_DICT_INIT_SORTED_ARRAY(items);
	EXPECT_STREQ(oru_dict_lookup(&unsorted, "a"), "1");
	EXPECT_STREQ(oru_dict_lookup(&sorted, "a"), "1");
	EXPECT_STREQ(oru_dict_lookup(&sorted, "b"), "2");
	EXPECT_EQ(oru_dict_lookup(&sorted, ""), nullptr);
}

TEST(dict_test, item_compare_orders_like_strcmp_and_sorts_for_search)
{
	oru_dict_item a = {"audio.channels", nullptr}, b = {"audio.rate", nullptr};
	// The keys first differ after "audio.", where 'c' comes before 'r'.
	EXPECT_LT(oru_dict_item_compare(&a, &b), 0);
	EXPECT_GT(oru_dict_item_compare(&b, &a), 0);
	EXPECT_EQ(oru_dict_item_compare(&a, &a), 0);

	oru_dict_item items[] = {
		{"node.name", "n"}, {"audio.rate", "r"}, {"Zeta", "z"}, {"audio.channels", "c"}, {"a", "a"},
	};
	std::qsort(items, std::size(items), sizeof(items[0]), oru_dict_item_compare);
	EXPECT_TRUE(std::is_sorted(std::begin(items), std::end(items),
				   [](const oru_dict_item &x, const oru_dict_item &y) {
					   // Checks the result with the string class's own order, independent of the
					   // function under test. Upper case comes first in byte order, so "Zeta"
					   // leads.
					   return std::string(x.key) < std::string(y.key);
				   }));
	// The flag may be set only now that qsort has run, since the search does not check the order.
	oru_dict d = ORU_DICT_INIT_SORTED_ARRAY(items);
	for (const char *k : {"node.name", "audio.rate", "Zeta", "audio.channels", "a"}) {
		SCOPED_TRACE(k);
		const oru_dict_item *item = oru_dict_lookup_item(&d, k);
		// Must be an ASSERT, as the next line reads through the pointer.
		ASSERT_NE(item, nullptr);
		EXPECT_STREQ(item->key, k);
	}
}

} // namespace
