// Names that lead to something other than a regular file, which the platform layer's file functions
// must refuse at once, never waiting on them. POSIX: a FIFO without a writer and a device. Windows:
// the NUL device, and a named pipe whose server waits for a client, under each spelling that
// reaches it; the pipe also tells whether anyone connected to it.
#pragma once

#ifndef _WIN32
#include <sys/stat.h>
#endif

#include <stdexcept>
#include <string>
#include <vector>

#include "tests/support/temp_dir.h"
#ifdef _WIN32
#include "tests/support/win_handle.h"
#endif

namespace qap::test {

class SpecialFiles {
  public:
    explicit SpecialFiles(const TempDir& dir) {
#ifdef _WIN32
        (void)dir;
        const std::wstring name = L"qaptest-" + std::to_wstring(::GetCurrentProcessId()) + L"-" +
                                  std::to_wstring(::GetTickCount64());
        const std::wstring full = L"\\\\.\\pipe\\" + name;
        pipe_ = adopt(::CreateNamedPipeW(full.c_str(), PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED,
                                         PIPE_TYPE_BYTE | PIPE_WAIT, 1, 4096, 4096, 0, nullptr));
        event_.reset(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
        if (!pipe_ || !event_) throw std::runtime_error("cannot create a named pipe");
        // The server waits for a client from now on.
        waiting_.hEvent = event_.get();
        if (::ConnectNamedPipe(pipe_.get(), &waiting_) == 0 &&
            ::GetLastError() == ERROR_PIPE_CONNECTED) {
            throw std::runtime_error("the named pipe was connected before it was offered");
        }
        const std::string text = path_text(std::filesystem::path(name));
        paths_ = {"NUL", "//./pipe/" + text, "\\\\.\\pipe\\" + text, "\\\\?\\pipe\\" + text};
#else
        const std::string fifo = dir.file("fifo");
        if (::mkfifo(fifo.c_str(), 0600) != 0) throw std::runtime_error("cannot make a FIFO");
        paths_ = {fifo, "/dev/null"};
#endif
    }
    ~SpecialFiles() {
#ifdef _WIN32
        // The pending wait for a client ends before the handles it uses go.
        if (pipe_) ::CancelIo(pipe_.get());
#endif
    }
    SpecialFiles(const SpecialFiles&) = delete;
    SpecialFiles& operator=(const SpecialFiles&) = delete;

    const std::vector<std::string>& paths() const {
        return paths_;
    }

    // Whether a client connected to the pipe (Windows; never on POSIX).
    bool connected() const {
#ifdef _WIN32
        return ::WaitForSingleObject(event_.get(), 0) == WAIT_OBJECT_0;
#else
        return false;
#endif
    }

  private:
    std::vector<std::string> paths_;
#ifdef _WIN32
    Handle pipe_;
    Handle event_;
    OVERLAPPED waiting_{};
#endif
};

}  // namespace qap::test
