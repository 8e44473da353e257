/* The format object of a raw audio description: the parameter by which a stream offers one raw
 * audio format. */
#ifndef ORU_PARAM_AUDIO_RAW_UTILS_H
#define ORU_PARAM_AUDIO_RAW_UTILS_H

#include <stdint.h>

#include <oru/param/audio/raw.h>
#include <oru/pod/builder.h>
#include <oru/pod/iter.h>
#include <oru/pod/pod.h>
#include <oru/utils/type.h>

/* Builds an object of type ORU_TYPE_OBJECT_Format with the given id: the media type and subtype,
 * then format, rate and channels when they are set (not 0), then the channel positions when
 * channels is set and positions are assigned. Returns the object inside the builder's buffer,
 * or null when it does not fit there (the builder's state.offset then tells the size needed).
 *
 * A description with more than ORU_AUDIO_MAX_CHANNELS channels holds no position for the
 * channels beyond the table, so its positions are left out rather than read past it. */
static inline struct oru_pod *oru_format_audio_raw_build(struct oru_pod_builder *builder, uint32_t id,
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

#endif /* ORU_PARAM_AUDIO_RAW_UTILS_H */
