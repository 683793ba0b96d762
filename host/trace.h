// The private trace file "wq-<logid>.log" in the current folder: one line per entry, opened and
// closed per entry so that it is complete on disk after each one.
#pragma once

#include <cstdint>
#include <string>

namespace qap::host {

class Trace {
  public:
    // Creates (or empties) the file, owner-only; entries are written only once this succeeded.
    void create(int logid);
    bool enabled() const { return enabled_; }
    // One entry; `length` 0 stands for the length of `text`. Returns 1 when an entry was written.
    int log_msg(const char* tag, const char* text, std::uint32_t length) const;

  private:
    bool enabled_ = false;
    int logid_ = 0;
    std::string name_;
};

}  // namespace qap::host
