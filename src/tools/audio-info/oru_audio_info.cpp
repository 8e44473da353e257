// oru-audio-info: shows the raw audio description that the audio source derives from audio
// property text, with the same defaults and keys as the module's audio set-up.
#include "error_text.h"

#include <oru/param/audio/raw-json.h>
#include <oru/param/audio/raw-types.h>
#include <oru/utils/dict.h>
#include <oru/utils/json-core.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

namespace {

constexpr int exit_usage = 2;

const char usage[] =
	"usage: oru-audio-info [--help] [PROPERTIES...]\n"
	"\n"
	"Shows the raw audio description that the audio source derives from audio properties.\n"
	"The arguments are joined with blanks and read as key/value pairs: key=value, key:value or\n"
	"key value; a value may be a quoted string or a bracketed list. A key given twice keeps its\n"
	"last value.\n"
	"\n"
	"keys:\n"
	"  audio.format     sample format: S16, S16LE, F32BE, U8, ... (default S16)\n"
	"  audio.rate       rate in Hz (default 48000)\n"
	"  audio.channels   channel count, at most 64 (default: the length of the position list)\n"
	"  audio.position   list of channel positions: FL, FR, FC, LFE, AUX0, ... (default [ FL FR ])\n"
	"\n"
	"example:\n"
	"  oru-audio-info 'audio.position=[ FL FR FC LFE ] audio.rate=44100'\n"
	"\n"
	"exit status: 0 on success, 2 when the text does not parse or an option is unknown.\n";

struct prop {
	std::string key, value;
};

// A key or a plain value: quoted strings are unescaped, bare words taken as they are.
std::string decode(const char *tok, int len)
{
	std::vector<char> buf(static_cast<size_t>(len) + 1);
	int n = oru_json_parse_stringn(tok, len, buf.data(), static_cast<int>(buf.size()));
	return n > 0 ? std::string(buf.data(), static_cast<size_t>(n) - 1) : std::string();
}

// Why and where the text does not parse.
struct parse_error {
	std::string message;
	size_t offset = 0, line = 0, column = 0;
};

// The tokenizer's verdict on the walk of it, whose text begins at text.
parse_error walk_error(const oru_json &it, const std::string &text)
{
	oru_json_error_info info;
	oru_json_get_error(&it, text.data(), &info);
	return {info.message, info.position, info.line, info.column};
}

// A refusal of the token at tok.
parse_error token_error(const std::string &text, const char *tok, const char *message)
{
	const size_t offset = static_cast<size_t>(tok - text.data());
	const qv::tools::text_position pos = qv::tools::position_of(text, offset);
	return {message, offset, pos.line, pos.column};
}

// Splits text into key/value pairs with the relaxed tokenizer. A bracketed value is kept as its
// exact text, brackets included, for the position-list parser to read.
bool split_props(const std::string &text, std::vector<prop> &out, parse_error &error)
{
	oru_json it;
	const char *tok;
	int len;

	oru_json_init(&it, text.data(), text.size());
	while ((len = oru_json_next(&it, &tok)) > 0) {
		if (oru_json_is_container(tok, len)) {
			error = token_error(text, tok, "expected a key, not a bracket");
			return false;
		}
		prop p{decode(tok, len), {}};

		const char *vtok;
		const int vlen = oru_json_next(&it, &vtok);
		if (vlen < 0) {
			error = walk_error(it, text);
			return false;
		}
		if (vlen == 0) {
			error = token_error(text, tok, "a key without a value");
			return false;
		}
		if (oru_json_is_container(vtok, vlen)) {
			// walk the container to its end: its closing bracket then stands at it.cur
			oru_json sub;
			const char *t;
			int r;
			oru_json_enter(&it, &sub);
			while ((r = oru_json_next(&sub, &t)) > 0)
				;
			if (r < 0) {
				error = walk_error(sub, text);
				return false;
			}
			p.value.assign(vtok, static_cast<size_t>(it.cur + 1 - vtok));
		} else {
			p.value = decode(vtok, vlen);
		}

		bool replaced = false;
		for (auto &q : out) {
			if (q.key == p.key) {
				q.value = p.value;
				replaced = true;
			}
		}
		if (!replaced)
			out.push_back(std::move(p));
	}
	if (len < 0) {
		error = walk_error(it, text);
		return false;
	}
	return true;
}

// The first table name of an id: the library itself has no lookup from id to name.
const char *first_name(const oru_type_info *table, uint32_t id)
{
	for (const oru_type_info *t = table; t->name != nullptr; t++)
		if (t->type == id)
			return oru_type_short_name(t->name);
	return nullptr;
}

bool is_audio_key(const std::string &key)
{
	return key == "audio.format" || key == "audio.rate" || key == "audio.channels" || key == "audio.position";
}

void print_info(const oru_audio_info_raw &info)
{
	const char *format = first_name(oru_type_audio_format, info.format);
	std::printf("format:   %s (%u)\n", format != nullptr ? format : "?", info.format);
	std::printf("rate:     %u Hz\n", info.rate);
	std::printf("channels: %u\n", info.channels);
	if (info.flags & ORU_AUDIO_FLAG_NO_POSITIONS) {
		std::printf("position: none\n");
		return;
	}
	std::string names = "[", ids;
	for (uint32_t i = 0; i < info.channels; i++) {
		const char *name = first_name(oru_type_audio_channel, info.position[i]);
		names += " ";
		names += name != nullptr ? name : "?";
		ids += " " + std::to_string(info.position[i]);
	}
	names += " ]";
	std::printf("position: %s  (ids%s)\n", names.c_str(), ids.c_str());
}

} // namespace

int main(int argc, char **argv)
{
	std::string text;
	for (int i = 1; i < argc; i++) {
		if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
			std::fputs(usage, stdout);
			return 0;
		}
		if (std::strncmp(argv[i], "--", 2) == 0) {
			std::fprintf(stderr, "oru-audio-info: unknown option %s (see --help)\n", argv[i]);
			return exit_usage;
		}
		if (!text.empty())
			text += ' ';
		text += argv[i];
	}

	std::vector<prop> props;
	parse_error error;
	if (!split_props(text, props, error)) {
		std::fprintf(stderr, "oru-audio-info: the properties do not parse: %zu:%zu: %s\n%s", error.line,
			     error.column, error.message.c_str(), qv::tools::caret_snippet(text, error.offset).c_str());
		return exit_usage;
	}

	std::vector<oru_dict_item> items;
	for (const auto &p : props) {
		if (!is_audio_key(p.key))
			std::fprintf(stderr, "oru-audio-info: ignoring \"%s\": not an audio key\n",
				     qv::tools::printable(p.key).c_str());
		items.push_back({p.key.c_str(), p.value.c_str()});
	}
	const oru_dict dict = {0, static_cast<uint32_t>(items.size()), items.data()};

	// the audio set-up's defaults and key list
	static const oru_dict_item default_items[] = {
		{"audio.format", "S16"},
		{"audio.rate", "48000"},
		{"audio.position", "[ FL FR ]"},
	};
	static const oru_dict defaults = ORU_DICT_INIT_ARRAY(default_items);

	oru_audio_info_raw info;
	oru_audio_info_raw_init_dict_keys(&info, &defaults, &dict, "audio.format", "audio.rate", "audio.channels",
					  "audio.position", nullptr);
	print_info(info);
	return 0;
}
