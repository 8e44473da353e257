/* Fills a raw audio description from text properties: forced values from a property dictionary,
 * then unforced defaults for whatever is still unset. */
#ifndef ORU_PARAM_AUDIO_RAW_JSON_H
#define ORU_PARAM_AUDIO_RAW_JSON_H

#include <errno.h>
#include <stdarg.h>
#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <oru/param/audio/raw-types.h>
#include <oru/param/audio/raw.h>
#include <oru/utils/dict.h>
#include <oru/utils/json.h>
#include <oru/utils/string.h>

/* Reads a list of channel short names, "[ FL FR ]" or bare "FL FR" / "FL,FR", into position and
 * returns how many were stored (0 to 64); names not in the table are stored as 0 and still count.
 * The list ends at the first element whose token is 256 bytes or longer, at a tokenizer error and
 * after 64 elements. When the text holds no list at all (empty, blank, an object, an error on the
 * first token) neither position nor *n_channels is written; an empty array sets *n_channels to 0.
 * Entries past the returned count are left as they were. */
static inline int oru_audio_parse_position(const char *str, size_t len, uint32_t *position, uint32_t *n_channels)
{
	struct oru_json iter;
	char v[256];
	uint32_t count = 0;

	if (str == NULL || position == NULL || n_channels == NULL)
		return 0;
	if (oru_json_begin_array_relax(&iter, str, len) <= 0)
		return 0;

	while (oru_json_get_string(&iter, v, (int)sizeof(v)) > 0) {
		if (count >= ORU_AUDIO_MAX_CHANNELS)
			break;
		position[count++] = oru_type_audio_channel_from_short_name(v);
	}
	*n_channels = count;
	return (int)count;
}

/* Applies one property. Unforced, a value only fills a field that is still unset (0); for
 * "audio.position" that means channels is 0. Returns 1 when the value was stored, 0 when it was
 * not: an unknown or null key, a set field under an unforced update, a number that does not
 * convert, a null position value or a position text that yields no element. A forced unknown
 * format name stores 0 (and returns 1); a forced empty array "[ ]" resets channels to 0 but
 * returns 0. */
static inline int oru_audio_info_raw_update(struct oru_audio_info_raw *info, const char *key, const char *val, bool force)
{
	uint32_t v;

	if (info == NULL || key == NULL)
		return 0;

	if (oru_streq(key, "audio.format")) {
		if (!force && info->format != 0)
			return 0;
		info->format = oru_type_audio_format_from_short_name(val);
		return 1;
	}
	if (oru_streq(key, "audio.rate")) {
		if (!oru_atou32(val, &v, 0) || (!force && info->rate != 0))
			return 0;
		info->rate = v;
		return 1;
	}
	if (oru_streq(key, "audio.channels")) {
		if (!oru_atou32(val, &v, 0) || (!force && info->channels != 0))
			return 0;
		info->channels = v < ORU_AUDIO_MAX_CHANNELS ? v : ORU_AUDIO_MAX_CHANNELS;
		return 1;
	}
	if (oru_streq(key, "audio.position")) {
		/* a null value is never handed on by the property path; it changes nothing */
		if (val == NULL || (!force && info->channels != 0))
			return 0;
		if (oru_audio_parse_position(val, strlen(val), info->position, &info->channels) <= 0)
			return 0;
		info->flags &= ~ORU_AUDIO_FLAG_NO_POSITIONS;
		return 1;
	}
	return 0;
}

/* oru_audio_info_raw_init_dict_keys with the key list as a va_list (const char * keys ended by a
 * null pointer). */
static inline int oru_audio_info_raw_init_dict_keys_va(struct oru_audio_info_raw *info,
		const struct oru_dict *defaults, const struct oru_dict *dict, va_list args)
{
	uint32_t i;

	if (info == NULL)
		return -EINVAL;

	memset(info, 0, sizeof(*info));
	info->flags = ORU_AUDIO_FLAG_NO_POSITIONS;

	if (dict != NULL) {
		const char *key;
		while ((key = va_arg(args, const char *)) != NULL) {
			const char *val = oru_dict_lookup(dict, key);
			if (val != NULL)
				oru_audio_info_raw_update(info, key, val, true);
		}
	}
	/* walked, not looked up: every item applies, in order */
	if (defaults != NULL && defaults->items != NULL) {
		for (i = 0; i < defaults->n_items; i++)
			oru_audio_info_raw_update(info, defaults->items[i].key, defaults->items[i].value, false);
	}
	return 0;
}

/* Overwrites info: every listed key found in dict (which may be null) is applied forced, in list
 * order; then every item of defaults is applied unforced. The keys are const char * texts ended by
 * a null pointer. Returns 0 (-EINVAL only for a null info). */
static inline int oru_audio_info_raw_init_dict_keys(struct oru_audio_info_raw *info,
		const struct oru_dict *defaults, const struct oru_dict *dict, ...)
{
	va_list args;
	int res;

	va_start(args, dict);
	res = oru_audio_info_raw_init_dict_keys_va(info, defaults, dict, args);
	va_end(args);
	return res;
}

#endif /* ORU_PARAM_AUDIO_RAW_JSON_H */
