/* An open container while a POD is being built. */
#ifndef ORU_POD_ITER_H
#define ORU_POD_ITER_H

#include <stdint.h>

#include <oru/pod/pod.h>

/* A frame finds its header by offset, never by pointer, so it stays valid when the builder's
 * buffer is moved by an overflow callback. */
struct oru_pod_frame {
	struct oru_pod pod;		/* the header as it will stand on closing; size grows meanwhile */
	struct oru_pod_frame *parent;	/* the next outer open frame, or null */
	uint32_t offset;		/* where the header lies, from the builder's data */
	uint32_t flags;			/* the builder flags to restore on closing */
};

#endif /* ORU_POD_ITER_H */
