// The buffer pool, the formats' sample sizes and silence, and the decoding of a format object.
#include "host/buffer_pool.h"
#include "host/internal.h"
#include "host/pod_reader.h"

#include <oru/param/audio/raw.h>
#include <oru/param/audio/sample.h>
#include <oru/utils/type.h>

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>

namespace qv::host::detail {
// The formats' sample sizes and silence are the header library's (oru/param/audio/sample.h).
uint32_t sample_bytes(uint32_t format)
{
	return oru_audio_format_sample_size(format);
}

bool silence_pattern(uint32_t format, uint8_t out[8])
{
	const struct oru_audio_sample_info *r = oru_audio_format_sample_info(format);
	if (r == nullptr)
		return false;
	memcpy(out, r->silence, sizeof(r->silence));
	return true;
}

void fill_silence(void *dst, size_t size, uint32_t format)
{
	const struct oru_audio_sample_info *r = oru_audio_format_sample_info(format);
	auto *d = static_cast<uint8_t *>(dst);
	bool uniform = true;
	if (r != nullptr)
		for (uint8_t i = 1; i < r->bytes; i++)
			uniform = uniform && r->silence[i] == r->silence[0];
	if (r == nullptr || uniform) {
		memset(d, r != nullptr ? r->silence[0] : 0, size);
		return;
	}
	for (size_t i = 0; i < size; i++)
		d[i] = r->silence[i % r->bytes];
}

audio_format decode_format(const struct oru_pod *pod)
{
	audio_format f;
	uint32_t type = 0, id = 0;
	if (pod == nullptr || !object_header(pod, &type, &id))
		return f;
	f.media_type = get_id(find_prop(pod, ORU_FORMAT_mediaType)).value_or(0);
	f.media_subtype = get_id(find_prop(pod, ORU_FORMAT_mediaSubtype)).value_or(0);
	f.format = get_id(find_prop(pod, ORU_FORMAT_AUDIO_format)).value_or(0);
	const int32_t rate = get_int(find_prop(pod, ORU_FORMAT_AUDIO_rate)).value_or(0);
	const int32_t channels = get_int(find_prop(pod, ORU_FORMAT_AUDIO_channels)).value_or(0);
	f.rate = rate > 0 ? static_cast<uint32_t>(rate) : 0;
	f.channels = channels > 0 ? static_cast<uint32_t>(channels) : 0;
	f.position = get_id_array(find_prop(pod, ORU_FORMAT_AUDIO_position)).value_or(std::vector<uint32_t>{});
	f.valid = type == ORU_TYPE_OBJECT_Format && f.media_type == ORU_MEDIA_TYPE_audio &&
		  f.media_subtype == ORU_MEDIA_SUBTYPE_raw;
	const uint32_t sb = sample_bytes(f.format);
	const bool planar = f.format > ORU_AUDIO_FORMAT_START_Planar && f.format < ORU_AUDIO_FORMAT_START_Other;
	// A planar block holds one channel, so its frames are one sample apart.
	f.frame_size = planar ? sb : (f.channels <= 64 ? sb * f.channels : 0);
	return f;
}

buffer_pool::~buffer_pool()
{
	reset();
}

void buffer_pool::reset()
{
	if (base_ != nullptr)
		munmap(base_, map_size_);
	if (fd_ >= 0)
		close(fd_);
	base_ = nullptr;
	fd_ = -1;
	map_size_ = 0;
	n_ = n_free_ = n_queued_ = 0;
	block_bytes_ = 0;
	slots_.reset();
}

int buffer_pool::init(uint32_t n, uint32_t block_bytes, uint32_t format, const std::function<bool()> &cancel)
{
	reset();
	if (n == 0 || n > max_buffers || block_bytes == 0)
		return -EINVAL;
	if (uint64_t{n} * block_bytes > max_pool_bytes)
		return -E2BIG;
	std::unique_ptr<slot[]> slots(new (std::nothrow) slot[n]());
	if (!slots)
		return -ENOMEM;
	const size_t total = static_cast<size_t>(n) * block_bytes;
	const int fd = memfd_create("qv-buffers", MFD_CLOEXEC);
	if (fd < 0)
		return -errno;
	if (ftruncate(fd, static_cast<off_t>(total)) != 0) {
		const int err = errno;
		close(fd);
		return -err;
	}
	void *base = mmap(nullptr, total, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
	if (base == MAP_FAILED) {
		const int err = errno;
		close(fd);
		return -err;
	}
	slots_ = std::move(slots);
	fd_ = fd;
	base_ = static_cast<uint8_t *>(base);
	map_size_ = total;
	n_ = n;
	block_bytes_ = block_bytes;
	format_ = format;
	// In slices, so that a caller waiting for a signal or a time limit is asked in between;
	// each slice starts on a whole sample of every sample size (1, 2, 3, 4 and 8 bytes).
	static_assert(fill_slice_bytes % 24 == 0);
	for (size_t done = 0; done < total;) {
		if (cancel && cancel()) {
			reset();
			return -ECANCELED;
		}
		const size_t slice = std::min(total - done, fill_slice_bytes);
		fill_silence(base_ + done, slice, format);
		done += slice;
	}
	for (uint32_t i = 0; i < n; i++) {
		slots_[i] = {};
		make_records(i);
		free_[i] = n - 1 - i; // buffer 0 is handed out first
	}
	n_free_ = n;
	n_queued_ = 0;
	return 0;
}

// Sets the records of buffer index up as the host lends them: one memfd data block with an
// empty chunk.
void buffer_pool::make_records(uint32_t index)
{
	slot &s = slots_[index];
	s.chunk = {0, 0, 0, ORU_CHUNK_FLAG_NONE};
	s.data.type = ORU_DATA_MemFd;
	s.data.flags = ORU_DATA_FLAG_READWRITE;
	s.data.fd = fd_;
	s.data.mapoffset = index * block_bytes_;
	s.data.maxsize = block_bytes_;
	s.data.data = base_ + static_cast<size_t>(index) * block_bytes_;
	s.data.chunk = &s.chunk;
	s.ob = {0, 1, nullptr, &s.data};
	s.qb.buffer = &s.ob;
}

struct qv_buffer *buffer_pool::dequeue(uint64_t requested, uint64_t time)
{
	if (n_free_ == 0)
		return nullptr;
	const uint32_t index = free_[--n_free_];
	slot &s = slots_[index];
	s.out = true;
	// The user may have written into the records it was lent; hand them out as the host made them.
	make_records(index);
	s.qb.size = 0;
	s.qb.requested = requested;
	s.qb.time = time;
	return &s.qb;
}

const struct oru_chunk *buffer_pool::chunk(uint32_t index) const
{
	return &slots_[index].chunk;
}

uint64_t buffer_pool::frames(uint32_t index) const
{
	return slots_[index].qb.size;
}

const uint8_t *buffer_pool::block(uint32_t index) const
{
	return base_ + static_cast<size_t>(index) * block_bytes_;
}

int buffer_pool::queue(struct qv_buffer *buffer)
{
	const auto addr = reinterpret_cast<uintptr_t>(buffer);
	const auto first = reinterpret_cast<uintptr_t>(slots_.get());
	if (buffer == nullptr || n_ == 0 || addr < first || addr >= first + sizeof(slot) * n_ ||
	    (addr - first) % sizeof(slot) != offsetof(slot, qb))
		return -EINVAL;
	const auto index = static_cast<uint32_t>((addr - first) / sizeof(slot));
	slot &s = slots_[index];
	if (!s.out || n_queued_ >= max_buffers)
		return -EINVAL;
	s.out = false;
	queued_[n_queued_++] = index;
	return 0;
}

void buffer_pool::recycle(uint32_t index)
{
	if (index >= n_)
		return;
	fill_silence(base_ + static_cast<size_t>(index) * block_bytes_, block_bytes_, format_);
	free_[n_free_++] = index;
}

} // namespace qv::host::detail
