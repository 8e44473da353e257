// A stream's buffers: qv_buffer records whose one data block lies in a memfd mapped once for the
// whole pool, pre-filled with the format's silence. Set up and torn down on the main loop while
// no driver runs; in between only the thread running process touches it, so the free list is a
// plain stack of indices with no lock and no allocation.
#pragma once

#include <oru/buffer/buffer.h>
#include <quorvel/stream.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

namespace qv::host::detail {

inline constexpr uint32_t max_buffers = 64;

class buffer_pool {
public:
	buffer_pool() = default;
	~buffer_pool();
	buffer_pool(const buffer_pool &) = delete;
	buffer_pool &operator=(const buffer_pool &) = delete;

	// n buffers of block_bytes each, filled with the silence of format. 0 or a negated errno:
	// -E2BIG, before anything is allocated, when the blocks together exceed max_pool_bytes;
	// -ECANCELED when cancel (if set) returned true between two slices of the fill.
	int init(uint32_t n, uint32_t block_bytes, uint32_t format, const std::function<bool()> &cancel = {});
	// Unmaps the blocks and frees the records: a destroyed stream's record keeps neither.
	void reset();
	bool ready() const { return base_ != nullptr; }
	uint32_t count() const { return n_; }
	uint32_t block_bytes() const { return block_bytes_; }
	int fd() const { return fd_; }
	struct qv_buffer *buffer(uint32_t i) { return &slots_[i].qb; }

	// [process] The next free buffer, with requested and time set and an empty chunk, or null.
	struct qv_buffer *dequeue(uint64_t requested, uint64_t time);
	// [process] Takes back a dequeued buffer of this pool; -EINVAL for any other pointer.
	int queue(struct qv_buffer *buffer);
	// [cycle] Buffers queued during this cycle.
	uint32_t queued_count() const { return n_queued_; }
	uint32_t queued_index(uint32_t i) const { return queued_[i]; }
	void clear_queued() { n_queued_ = 0; }
	// [cycle] What the user wrote into a queued buffer: its chunk, its frame count, its memory.
	const struct oru_chunk *chunk(uint32_t index) const;
	uint64_t frames(uint32_t index) const;
	const uint8_t *block(uint32_t index) const;
	// [cycle] Refills a consumed buffer with silence and puts it back on the free list.
	void recycle(uint32_t index);

private:
	void make_records(uint32_t index);

	struct slot {
		struct qv_buffer qb;
		struct oru_buffer ob;
		struct oru_data data;
		struct oru_chunk chunk;
		bool out;
	};
	std::unique_ptr<slot[]> slots_; // n_ of them, made by init
	uint32_t free_[max_buffers] = {};
	uint32_t n_free_ = 0;
	uint32_t queued_[max_buffers] = {};
	uint32_t n_queued_ = 0;
	uint32_t n_ = 0;
	uint32_t block_bytes_ = 0;
	uint32_t format_ = 0;
	int fd_ = -1;
	uint8_t *base_ = nullptr;
	size_t map_size_ = 0;
};

} // namespace qv::host::detail
