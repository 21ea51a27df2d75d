// A file descriptor owned for the lifetime of an object (RAII): closed when
// the object ends, unless given away first.
#ifndef GLOBESPIN_PLATFORM_DESCRIPTOR_H_
#define GLOBESPIN_PLATFORM_DESCRIPTOR_H_

#include <unistd.h>

#include <utility>

namespace globespin {

class Descriptor {
 public:
  // Takes `fd`; -1 (a call that failed) owns nothing.
  explicit Descriptor(int fd) : fd_(fd) {}
  ~Descriptor() {
    if (fd_ >= 0) close(fd_);
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;

  int get() const { return fd_; }
  // Gives the descriptor away: the object no longer closes it.
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

}  // namespace globespin

#endif  // GLOBESPIN_PLATFORM_DESCRIPTOR_H_
