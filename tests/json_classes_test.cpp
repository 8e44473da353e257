// The tokenizer's byte tables against the predicates they encode, and every wide scan's masks
// against the tables, byte by byte: a fault in a nibble table or a compare shows here with the
// byte that is misclassified, not as a wrong token somewhere in a fuzz run.
#include <oru/utils/json-core.h>

#include <gtest/gtest.h>

#include "json_path_env.h"

#include <cstdint>
#include <cstring>

namespace {

// The predicates, written from the rules of the dialect (as scripts/gen-json-tables.py has them).
constexpr bool in(unsigned c, const char *set)
{
	for (; *set != '\0'; set++)
		if (c == static_cast<unsigned char>(*set))
			return true;
	return false;
}

constexpr uint16_t class_of(unsigned c)
{
	const bool ws = c == 0x00 || c == 0x09 || c == 0x0a || c == 0x0d || c == 0x20 || c == ',';
	const bool word = c >= 0x21 && c <= 0x7e && !in(c, "\"#,:=\\]}");
	uint16_t r = 0;
	r |= ws ? ORU_JSON_CLASS_WS : 0;
	r |= word ? ORU_JSON_CLASS_WORD : 0;
	r |= word && c != '[' && c != '{' ? ORU_JSON_CLASS_START : 0;
	r |= c >= 0x20 && c <= 0x7f && c != '"' && c != '\\' ? ORU_JSON_CLASS_STR : 0;
	r |= ws || in(c, "\"#:=]}") ? ORU_JSON_CLASS_END : 0;
	r |= c >= 0x80 && c <= 0xbf ? ORU_JSON_CLASS_CONT : 0;
	const unsigned lead = c >= 0xc0 && c <= 0xdf ? 1 : c >= 0xe0 && c <= 0xef ? 2 : c >= 0xf0 && c <= 0xf7 ? 3 : 0;
	r |= static_cast<uint16_t>(lead << ORU_JSON_CLASS_LEAD_SHIFT);
	r |= c != 0 && in(c, "\"/\\bfnrtu") ? ORU_JSON_CLASS_ESC : 0;
	r |= c != 0 && in(c, "0123456789abcdefABCDEF") ? ORU_JSON_CLASS_HEX : 0;
	const unsigned unesc = c == 'b' ? 1 : c == 'f' ? 2 : c == 'n' ? 3 : c == 'r' ? 4 : c == 't' ? 5 : 0;
	r |= static_cast<uint16_t>(unesc << ORU_JSON_CLASS_UNESC_SHIFT);
	return r;
}

constexpr char unesc_of(unsigned c)
{
	return c == 'b' ? '\b' : c == 'f' ? '\f' : c == 'n' ? '\n' : c == 'r' ? '\r' : c == 't' ? '\t' : static_cast<char>(c);
}

constexpr bool class_table_matches()
{
	for (unsigned c = 0; c < 256; c++)
		if (oru_json_class.v[c] != class_of(c))
			return false;
	return true;
}

constexpr bool unesc_table_matches()
{
	for (unsigned c = 0; c < 256; c++)
		if (oru_json_priv_unesc.v[c] != unesc_of(c))
			return false;
	return true;
}

static_assert(class_table_matches(), "the byte classes differ from their predicates: run scripts/gen-json-tables.py");
static_assert(unesc_table_matches(), "the unescape table differs from its rule: run scripts/gen-json-tables.py");
static_assert(ORU_JSON_UNESC[3] == '\n' && sizeof(ORU_JSON_UNESC) == 7);

[[maybe_unused]] bool has(unsigned c, uint16_t bits)
{
	return (oru_json_class.v[c] & bits) != 0;
}

// What every mask must say of a byte, from the table.
struct expected {
	bool quote, bslash, open, close, sep, ctl, hi, word, bad_out, str_stop, word_stop, scan_ws;
};

[[maybe_unused]] expected expected_of(unsigned c)
{
	expected e;
	e.quote = c == '"';
	e.bslash = c == '\\';
	e.open = c == '[' || c == '{';
	e.close = c == ']' || c == '}';
	e.sep = c == ':' || c == '=';
	e.ctl = c < 0x20;
	e.hi = c >= 0x80;
	e.word = has(c, ORU_JSON_CLASS_WORD);
	// outside strings only white space and printable ASCII pass, and "#" goes to the byte walk
	e.bad_out = !has(c, ORU_JSON_CLASS_WS | ORU_JSON_CLASS_WORD | ORU_JSON_CLASS_END) || c == '#';
	e.str_stop = !has(c, ORU_JSON_CLASS_STR);
	// a word scan stops at every byte that is no word byte, and early below 0x2d
	e.word_stop = !has(c, ORU_JSON_CLASS_WORD) || c < 0x2d;
	e.scan_ws = c == ' ' || c == '\n' || c == ',';
	return e;
}

// Every byte at every position of a block of otherwise plain word bytes.
template <typename F> [[maybe_unused]] void for_every_byte_and_position(F check)
{
	for (unsigned c = 0; c < 256; c++)
		for (unsigned pos = 0; pos < 64; pos += 13) {
			char block[64];
			std::memset(block, 'a', sizeof(block));
			block[pos] = static_cast<char>(c);
			check(block, c, pos);
		}
}

#if ORU_JSON_PRIV_SSE2
TEST(json_classes_test, sse2_block_classes_follow_the_table)
{
	for_every_byte_and_position([](const char *block, unsigned c, unsigned pos) {
		SCOPED_TRACE(testing::Message() << "byte 0x" << std::hex << c << " at " << std::dec << pos);
		__m128i v[4];
		for (int i = 0; i < 4; i++)
			v[i] = oru_json_priv_load16(block + 16 * i);
		const expected e = expected_of(c);
		const uint64_t bit = uint64_t{1} << pos;
		struct oru_json_priv_classes16 k;
		oru_json_priv_classify_full16(v, &k);
		EXPECT_EQ((k.quote & bit) != 0, e.quote);
		EXPECT_EQ((k.bslash & bit) != 0, e.bslash);
		EXPECT_EQ((k.open & bit) != 0, e.open);
		EXPECT_EQ((k.close & bit) != 0, e.close);
		EXPECT_EQ((k.sep & bit) != 0, e.sep);
		EXPECT_EQ((k.ctl & bit) != 0, e.ctl);
		EXPECT_EQ((k.hi & bit) != 0, e.hi);
		EXPECT_EQ((k.word & bit) != 0, e.word);
		EXPECT_EQ((k.bad_out & bit) != 0, e.bad_out);
		// the other bytes are plain word bytes
		EXPECT_EQ(k.word | bit, ~uint64_t{0});
		EXPECT_EQ((k.quote | k.bslash | k.open | k.close | k.sep | k.ctl | k.hi | k.bad_out) & ~bit, 0u);
		// the common classification, for the blocks that it is used for
		if (!oru_json_priv_any_rare16(v)) {
			EXPECT_TRUE(c >= 0x20 ? c < 0x7f : c == '\n');
			struct oru_json_priv_classes16 m;
			oru_json_priv_classify_common16(v, &m);
			EXPECT_EQ(m.quote, k.quote);
			EXPECT_EQ(m.open, k.open);
			EXPECT_EQ(m.close, k.close);
			EXPECT_EQ(m.sep, k.sep);
			EXPECT_EQ(m.word, k.word);
			EXPECT_EQ(m.bslash, k.bslash);
			EXPECT_EQ(m.ctl, k.ctl); // LF is its only control byte
			EXPECT_EQ(m.bad_out & bit, k.bad_out & bit);
		} else {
			EXPECT_FALSE(c >= 0x20 ? c < 0x7f : c == '\n');
		}
		EXPECT_EQ(((oru_json_priv_bits(oru_json_priv_str_stop16(v[pos / 16])) >> (pos % 16)) & 1) != 0,
			  e.str_stop);
		EXPECT_EQ(((oru_json_priv_bits(oru_json_priv_word_stop16(v[pos / 16])) >> (pos % 16)) & 1) != 0,
			  e.word_stop);
		EXPECT_EQ(((oru_json_priv_bits(oru_json_priv_ws16(v[pos / 16])) >> (pos % 16)) & 1) != 0, e.scan_ws);
	});
}
#endif

#if ORU_JSON_PRIV_AVX2
struct avx2_masks {
	uint32_t quote, bslash, open, close, sep, spc, wsctl, ctl, esc_bad, str_stop, word_stop, ws;
};

// The bytes whose nibble classes hold bit k.
ORU_JSON_PRIV_AVX2_FN uint32_t class_bits(__m256i cls, int k)
{
	const __m256i none = _mm256_cmpeq_epi8(_mm256_and_si256(cls, _mm256_set1_epi8(static_cast<char>(k))),
					       _mm256_setzero_si256());
	return ~oru_json_priv_vbits(none);
}

ORU_JSON_PRIV_AVX2_FN avx2_masks avx2_masks_of(const char *p)
{
	const __m256i v = oru_json_priv_load32(p);
	const __m256i cls = oru_json_priv_vcls(v);
	const struct oru_json_priv_avx2_rows *rows = oru_json_priv_rows();
	return {class_bits(cls, ORU_JSON_PRIV_K_QUOTE), class_bits(cls, ORU_JSON_PRIV_K_BSLASH),
		class_bits(cls, ORU_JSON_PRIV_K_OPEN), class_bits(cls, ORU_JSON_PRIV_K_CLOSE),
		class_bits(cls, ORU_JSON_PRIV_K_SEP), class_bits(cls, ORU_JSON_PRIV_K_SPC),
		class_bits(cls, ORU_JSON_PRIV_K_WSCTL), class_bits(cls, ORU_JSON_PRIV_K_CTL),
		oru_json_priv_vbits(oru_json_priv_vesc_bad(v)), oru_json_priv_str_stop32(v, rows),
		oru_json_priv_word_stop32(v, rows), oru_json_priv_ws32(v, rows)};
}

TEST(json_classes_test, avx2_nibble_classes_follow_the_table)
{
	if (!oru_json_path_available(ORU_JSON_PATH_AVX2))
		GTEST_SKIP() << "no AVX2 on this processor";
	for_every_byte_and_position([](const char *block, unsigned c, unsigned pos) {
		if (pos >= 32)
			return;
		SCOPED_TRACE(testing::Message() << "byte 0x" << std::hex << c << " at " << std::dec << pos);
		const avx2_masks m = avx2_masks_of(block);
		const expected e = expected_of(c);
		const uint32_t bit = uint32_t{1} << pos;
		EXPECT_EQ((m.quote & bit) != 0, e.quote);
		EXPECT_EQ((m.bslash & bit) != 0, e.bslash);
		EXPECT_EQ((m.open & bit) != 0, e.open);
		EXPECT_EQ((m.close & bit) != 0, e.close);
		EXPECT_EQ((m.sep & bit) != 0, e.sep);
		EXPECT_EQ((m.spc & bit) != 0, c == ' ' || c == '#' || c == ',');
		EXPECT_EQ((m.wsctl & bit) != 0, c == 0 || c == '\t' || c == '\n' || c == '\r');
		EXPECT_EQ((m.ctl & bit) != 0, e.ctl);
		EXPECT_EQ((m.esc_bad & bit) != 0, !has(c, ORU_JSON_CLASS_ESC));
		EXPECT_EQ((m.str_stop & bit) != 0, e.str_stop);
		EXPECT_EQ((m.word_stop & bit) != 0, e.word_stop);
		EXPECT_EQ((m.ws & bit) != 0, e.scan_ws);
		// the plain bytes around it have no class bit and stop no scan
		EXPECT_EQ((m.quote | m.bslash | m.open | m.close | m.sep | m.spc | m.wsctl | m.ctl | m.str_stop |
			   m.word_stop | m.ws) & ~bit,
			  0u);
	});
}
#endif

#if ORU_JSON_PRIV_AVX2
// The tokenizer reads CPUID and XGETBV itself; the compiler's own feature table (fine in a test
// program) must agree on what the AVX2 path needs.
TEST(json_classes_test, the_features_read_at_first_use_match_the_compilers_table)
{
	__builtin_cpu_init();
	const bool avx2 = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("bmi") &&
			  __builtin_cpu_supports("bmi2") && __builtin_cpu_supports("pclmul") &&
			  __builtin_cpu_supports("popcnt");
	EXPECT_EQ((oru_json_priv_cpu() & ORU_JSON_PRIV_CPU_AVX2) != 0, avx2);
	EXPECT_EQ(oru_json_path_available(ORU_JSON_PATH_AVX2), avx2);
	EXPECT_NE(oru_json_priv_cpu() & ORU_JSON_PRIV_CPU_READ, 0u);
}
#endif

TEST(json_classes_test, a_path_is_forced_only_where_it_exists)
{
	const enum oru_json_path before = oru_json_get_path();
	EXPECT_NE(before, ORU_JSON_PATH_AUTO);
	EXPECT_TRUE(oru_json_path_available(before));
	EXPECT_TRUE(oru_json_path_available(ORU_JSON_PATH_PORTABLE));
	EXPECT_EQ(oru_json_path_available(ORU_JSON_PATH_SSE2), ORU_JSON_PRIV_SSE2 != 0);
	for (enum oru_json_path p : {ORU_JSON_PATH_PORTABLE, ORU_JSON_PATH_SSE2, ORU_JSON_PATH_AVX2}) {
		if (oru_json_path_available(p)) {
			EXPECT_EQ(oru_json_set_path(p), 0);
			EXPECT_EQ(oru_json_get_path(), p);
		} else {
			const enum oru_json_path now = oru_json_get_path();
			EXPECT_EQ(oru_json_set_path(p), -ENOTSUP);
			EXPECT_EQ(oru_json_get_path(), now);
		}
	}
	EXPECT_EQ(oru_json_set_path(static_cast<enum oru_json_path>(9)), -ENOTSUP);
	ASSERT_EQ(oru_json_set_path(ORU_JSON_PATH_AUTO), 0);
	EXPECT_EQ(oru_json_get_path(), ORU_JSON_PRIV_AVX2 && oru_json_path_available(ORU_JSON_PATH_AVX2)
					       ? ORU_JSON_PATH_AVX2
					       : ORU_JSON_PRIV_SSE2 ? ORU_JSON_PATH_SSE2 : ORU_JSON_PATH_PORTABLE);
	ASSERT_EQ(oru_json_set_path(before), 0);
}

} // namespace
