/* Buffers lent by the host: a buffer holds metadata blocks and data blocks; each data block has
 * a chunk that says which part of its memory is valid. */
#ifndef ORU_BUFFER_BUFFER_H
#define ORU_BUFFER_BUFFER_H

#include <stdint.h>

enum oru_data_type {
	ORU_DATA_Invalid = 0,
	ORU_DATA_MemPtr = 1, /* data points at plain memory */
	ORU_DATA_MemFd = 2,  /* fd is a memfd, mapped at data */
	ORU_DATA_DmaBuf = 3,
	ORU_DATA_MemId = 4,
};

#define ORU_CHUNK_FLAG_NONE 0
#define ORU_CHUNK_FLAG_CORRUPTED (1 << 0)
#define ORU_CHUNK_FLAG_EMPTY (1 << 1)

struct oru_chunk {
	uint32_t offset; /* offset of the valid data in the block's memory */
	uint32_t size;	 /* bytes of valid data */
	int32_t stride;	 /* bytes from one frame to the next */
	int32_t flags;
};

#define ORU_DATA_FLAG_NONE 0
#define ORU_DATA_FLAG_READABLE (1 << 0)
#define ORU_DATA_FLAG_WRITABLE (1 << 1)
#define ORU_DATA_FLAG_READWRITE (ORU_DATA_FLAG_READABLE | ORU_DATA_FLAG_WRITABLE)

struct oru_data {
	uint32_t type;
	uint32_t flags;
	int64_t fd;
	uint32_t mapoffset;
	uint32_t maxsize; /* capacity of the block in bytes */
	void *data;
	struct oru_chunk *chunk;
};

struct oru_meta {
	uint32_t type;
	uint32_t size;
	void *data;
};

struct oru_buffer {
	uint32_t n_metas;
	uint32_t n_datas;
	struct oru_meta *metas;
	struct oru_data *datas;
};

#endif /* ORU_BUFFER_BUFFER_H */
