// Ownership of process-bound resources across fork(). A forked child inherits the parent's
// sockets, files and memory but none of its threads: closing a database connection there would
// end the parent's PostgreSQL session or checkpoint and remove the parent's SQLite write-ahead
// log, and joining the runtime's workers would wait on threads that do not exist. Owners of such
// resources record the process that built them and, in any other process, let them go without
// tearing them down.
//
// Thread-safety: immutable after construction.
#pragma once

#include <unistd.h>

namespace rodad {

class ProcessOwner {
 public:
  bool owned_here() const { return ::getpid() == pid_; }

 private:
  pid_t pid_ = ::getpid();
};

}  // namespace rodad
