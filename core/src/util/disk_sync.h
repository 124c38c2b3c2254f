// Making a file's written bytes durable, the way the platform can.
#pragma once

namespace util {

// Like fsync(2), but where the system's fsync stops short of the drive
// (macOS leaves the data in its cache), the platform's full flush instead;
// a file system that refuses it gets fsync. 0, or -1 with errno set.
int sync_to_disk(int fd);

}  // namespace util
