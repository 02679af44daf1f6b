// For the benchmarks: pondrel-host run on a site file as a child process
// (its standard error to /dev/null), the times its rounds arrived on its
// standard output, and its figures from /proc. Stopped (SIGTERM) at its end.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace bench_host {

using Clock = std::chrono::steady_clock;

class HostProcess {
public:
    explicit HostProcess(const std::string& config) {
        int fds[2];
        if (pipe(fds) != 0) throw std::runtime_error("no pipe");
        pid_ = fork();
        if (pid_ == 0) {
            dup2(fds[1], 1);
            close(fds[0]);
            close(fds[1]);
            const int null = ::open("/dev/null", O_WRONLY);
            dup2(null, 2);
            execl(PONDREL_HOST_EXE, PONDREL_HOST_EXE, "--config", config.c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
        close(fds[1]);
        start_ = Clock::now();
        reader_ = std::thread([this, fd = fds[0]] {
            FILE* out = fdopen(fd, "r");
            char line[1 << 14];
            while (std::fgets(line, sizeof line, out) != nullptr) {
                if (std::strstr(line, "{\"meter\":\"") == nullptr) continue;
                std::lock_guard<std::mutex> lock(mutex_);
                rounds_.push_back(std::chrono::duration<double>(Clock::now() - start_).count());
            }
            fclose(out);
        });
    }
    ~HostProcess() {
        kill(pid_, SIGTERM);
        int status = 0;
        waitpid(pid_, &status, 0);
        reader_.join();
    }
    double now() const { return std::chrono::duration<double>(Clock::now() - start_).count(); }
    // Rounds a second completed between `from` and `to`.
    double rate(double from, double to) {
        std::lock_guard<std::mutex> lock(mutex_);
        std::vector<double> inside;
        for (double t : rounds_) {
            if (t >= from && t < to) inside.push_back(t);
        }
        return inside.size() < 2 ? 0 : static_cast<double>(inside.size() - 1) / (inside.back() - inside.front());
    }
    // A field of /proc/PID/status, in its unit ("VmRSS" in kB, "Threads").
    long status(const std::string& field) const {
        std::ifstream file("/proc/" + std::to_string(pid_) + "/status");
        for (std::string line; std::getline(file, line);) {
            if (line.rfind(field + ":", 0) == 0) return std::stol(line.substr(field.size() + 1));
        }
        return 0;
    }

private:
    pid_t pid_ = 0;
    Clock::time_point start_;
    std::thread reader_;
    std::mutex mutex_;
    std::vector<double> rounds_;
};

}  // namespace bench_host
