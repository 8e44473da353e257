// A FIFO that a reader can open at once, with junk waiting in it: a loader that opened it anyway
// would get the junk (and refuse it as no shared object) instead of blocking forever.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <utility>

class junk_fifo {
public:
	explicit junk_fifo(std::string path) : path_(std::move(path))
	{
		if (mkfifo(path_.c_str(), 0600) != 0)
			return;
		fd_ = open(path_.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
		const std::string junk(2048, 'j');
		if (fd_ >= 0 && write(fd_, junk.data(), junk.size()) != static_cast<ssize_t>(junk.size())) {
			close(fd_);
			fd_ = -1;
		}
	}
	~junk_fifo()
	{
		if (fd_ >= 0)
			close(fd_);
		unlink(path_.c_str());
	}
	junk_fifo(const junk_fifo &) = delete;
	junk_fifo &operator=(const junk_fifo &) = delete;
	bool ok() const { return fd_ >= 0; }

private:
	std::string path_;
	int fd_ = -1;
};
