/* The format object of a raw audio description: the parameter by which a stream offers one raw
 * audio format. */
#ifndef ORU_PARAM_AUDIO_RAW_UTILS_H
#define ORU_PARAM_AUDIO_RAW_UTILS_H

#include <stdbool.h>
#include <stdint.h>
#include <string.h>

#include <oru/param/audio/raw.h>
#include <oru/pod/builder.h>
#include <oru/pod/iter.h>
#include <oru/pod/pod.h>
#include <oru/utils/type.h>

/* The object built value by value through the builder, which takes care of a buffer that is too
 * small, the overflow callback and a builder inside an open array or choice. This is the
 * reference for oru_format_audio_raw_build, which gives the same result faster when none of
 * those cases arises.
 *
 * A description with more than ORU_AUDIO_MAX_CHANNELS channels holds no position for the
 * channels beyond the table, so its positions are left out rather than read past it. */
static inline struct oru_pod *oru_format_audio_raw_build_generic(struct oru_pod_builder *builder, uint32_t id,
								 const struct oru_audio_info_raw *info)
{
	struct oru_pod_frame frame;

	oru_pod_builder_push_object(builder, &frame, ORU_TYPE_OBJECT_Format, id);
	oru_pod_builder_add(builder,
			    (uint32_t)ORU_FORMAT_mediaType, "I", (uint32_t)ORU_MEDIA_TYPE_audio,
			    (uint32_t)ORU_FORMAT_mediaSubtype, "I", (uint32_t)ORU_MEDIA_SUBTYPE_raw,
			    (uint32_t)0);
	if (info->format != 0)
		oru_pod_builder_add(builder, (uint32_t)ORU_FORMAT_AUDIO_format, "I", info->format, (uint32_t)0);
	if (info->rate != 0)
		oru_pod_builder_add(builder, (uint32_t)ORU_FORMAT_AUDIO_rate, "i", (int)info->rate, (uint32_t)0);
	if (info->channels != 0) {
		oru_pod_builder_add(builder, (uint32_t)ORU_FORMAT_AUDIO_channels, "i", (int)info->channels,
				    (uint32_t)0);
		if (!(info->flags & ORU_AUDIO_FLAG_NO_POSITIONS) && info->channels <= ORU_AUDIO_MAX_CHANNELS)
			oru_pod_builder_add(builder, (uint32_t)ORU_FORMAT_AUDIO_position, "a",
					    (int)sizeof(uint32_t), (int)ORU_TYPE_Id, (int)info->channels,
					    (const void *)info->position, (uint32_t)0);
	}
	return oru_pod_builder_pop(builder, &frame);
}

/* Two 32-bit words as they lie in memory, first then second, as one 64-bit store: the words of a
 * header go straight from registers to the buffer rather than through a record on the stack. */
static inline void oru_format_audio_raw_put_pair_(uint8_t *dst, uint32_t first, uint32_t second)
{
#if defined(__BYTE_ORDER__) && defined(__ORDER_BIG_ENDIAN__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
	const uint64_t pair = (uint64_t)first << 32 | second;
#else
	const uint64_t pair = (uint64_t)second << 32 | first;
#endif
	memcpy(dst, &pair, sizeof(pair));
}

/* A property whose value is a 32-bit Id or Int, padding included: 24 bytes. */
static inline uint8_t *oru_format_audio_raw_put_prop_(uint8_t *dst, uint32_t key, uint32_t type, uint32_t value)
{
	oru_format_audio_raw_put_pair_(dst, key, 0);
	oru_format_audio_raw_put_pair_(dst + 8, (uint32_t)sizeof(uint32_t), type);
	oru_format_audio_raw_put_pair_(dst + 16, value, 0);
	return dst + 24;
}

/* Builds an object of type ORU_TYPE_OBJECT_Format with the given id: the media type and subtype,
 * then format, rate and channels when they are set (not 0), then the channel positions when
 * channels is set and positions are assigned. Returns the object inside the builder's buffer,
 * or null when it does not fit there (the builder's state.offset then tells the size needed).
 *
 * When the whole object fits at an aligned write position outside any array or choice, it is
 * written directly, with the sizes known up front; anything else takes the general path. Both
 * leave the same bytes and the same builder state. */
static inline struct oru_pod *oru_format_audio_raw_build(struct oru_pod_builder *builder, uint32_t id,
							 const struct oru_audio_info_raw *info)
{
	const uint32_t channels = info->channels;
	const bool positions = channels != 0 && !(info->flags & ORU_AUDIO_FLAG_NO_POSITIONS) &&
		channels <= ORU_AUDIO_MAX_CHANNELS;
	const uint32_t prop = 24;	/* property header and a 16-byte Id or Int */
	const uint32_t size = 16 + 2 * prop + (info->format != 0 ? prop : 0) + (info->rate != 0 ? prop : 0) +
		(channels != 0 ? prop : 0) + (positions ? prop + ((4 * channels + 7) & ~7u) : 0);
	const uint32_t offset = builder->state.offset;
	uint8_t *start, *dst;

	/* An unaligned position would take padding behind the object; it never arises from whole
	 * values, so it is left to the general path. */
	if (builder->state.flags != 0 || builder->data == NULL || (offset & 7) != 0 ||
	    (uint64_t)offset + size > builder->size)
		return oru_format_audio_raw_build_generic(builder, id, info);
	start = (uint8_t *)builder->data + offset;
	/* The general path reads the description while it writes: one inside the bytes written
	 * would read differently. */
	if ((uintptr_t)info < (uintptr_t)start + size && (uintptr_t)start < (uintptr_t)(info + 1))
		return oru_format_audio_raw_build_generic(builder, id, info);

	oru_format_audio_raw_put_pair_(start, size - 8, ORU_TYPE_Object);
	oru_format_audio_raw_put_pair_(start + 8, ORU_TYPE_OBJECT_Format, id);
	dst = start + 16;
	dst = oru_format_audio_raw_put_prop_(dst, ORU_FORMAT_mediaType, ORU_TYPE_Id, ORU_MEDIA_TYPE_audio);
	dst = oru_format_audio_raw_put_prop_(dst, ORU_FORMAT_mediaSubtype, ORU_TYPE_Id, ORU_MEDIA_SUBTYPE_raw);
	if (info->format != 0)
		dst = oru_format_audio_raw_put_prop_(dst, ORU_FORMAT_AUDIO_format, ORU_TYPE_Id, info->format);
	if (info->rate != 0)
		dst = oru_format_audio_raw_put_prop_(dst, ORU_FORMAT_AUDIO_rate, ORU_TYPE_Int, info->rate);
	if (channels != 0)
		dst = oru_format_audio_raw_put_prop_(dst, ORU_FORMAT_AUDIO_channels, ORU_TYPE_Int, channels);
	if (positions) {
		oru_format_audio_raw_put_pair_(dst, ORU_FORMAT_AUDIO_position, 0);
		oru_format_audio_raw_put_pair_(dst + 8, (uint32_t)sizeof(struct oru_pod_array_body) + 4 * channels,
					       ORU_TYPE_Array);
		oru_format_audio_raw_put_pair_(dst + 16, (uint32_t)sizeof(uint32_t), ORU_TYPE_Id);
		dst += 24;
		/* Mono and stereo, the usual cases, as one fixed store rather than a call; for mono
		 * it reads the table's second entry too, whose copy the padding then overwrites. */
		if (channels <= 2)
			memcpy(dst, info->position, 8);
		else
			memcpy(dst, info->position, 4 * channels);
		if (channels & 1)
			memset(dst + 4 * channels, 0, 4);
	}
	/* the same count the writes and the pop's padding (none here) would have made */
	oru_pod_builder_advance_(builder, size);
	return (struct oru_pod *)start;
}

#endif /* ORU_PARAM_AUDIO_RAW_UTILS_H */
