// A device driver for the tests and the benchmark: it holds requests, or completes them
// from its own worker thread in the order submitted (per direction).
#pragma once

#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>

#include "m24win/device.h"

namespace m24test {

class TestDriver : public m24win::DeviceDriver {
public:
    enum class Mode { Hold, Auto };

    explicit TestDriver(Mode mode) : mode_(mode) {
        if (mode_ == Mode::Auto) worker_ = std::thread([this] { Run(); });
    }
    ~TestDriver() override {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stop_ = true;
        }
        cv_.notify_all();
        if (worker_.joinable()) worker_.join();
    }

    DWORD Submit(const m24win::DeviceRequest& request) override {
        std::lock_guard<std::mutex> lock(mutex_);
        ++submitted_;
        if (refuse_ != ERROR_SUCCESS) return refuse_;
        (request.write ? writes_ : reads_).push_back(request);
        cv_.notify_all();
        return ERROR_SUCCESS;
    }

    DWORD CancelAll() override {
        std::deque<m24win::DeviceRequest> taken;
        DWORD partial, result;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            ++cancels_;
            taken.swap(reads_);
            for (auto& r : writes_) taken.push_back(r);
            writes_.clear();
            partial = partialBytes_;
            result = cancelResult_;
        }
        for (auto& r : taken) m24win::CompleteDeviceRequest(r.overlapped, ERROR_OPERATION_ABORTED, partial);
        return result;
    }

    void Closed() override {
        std::lock_guard<std::mutex> lock(mutex_);
        closed_ = true;
    }

    // ---- controls for tests ----
    void Refuse(DWORD error) {
        std::lock_guard<std::mutex> lock(mutex_);
        refuse_ = error;
    }
    // What CancelAll reports after aborting what it holds.
    void CancelResult(DWORD error) {
        std::lock_guard<std::mutex> lock(mutex_);
        cancelResult_ = error;
    }
    // Bytes reported by requests aborted by CancelAll.
    void SetPartialBytes(DWORD bytes) {
        std::lock_guard<std::mutex> lock(mutex_);
        partialBytes_ = bytes;
    }
    // Auto mode: a request of this length fails with `error` after moving `bytes`.
    void FailLength(DWORD length, DWORD error, DWORD bytes) {
        std::lock_guard<std::mutex> lock(mutex_);
        failLength_ = length;
        failError_ = error;
        failBytes_ = bytes;
    }
    size_t Held() {
        std::lock_guard<std::mutex> lock(mutex_);
        return reads_.size() + writes_.size();
    }
    // Hold mode: completes the oldest held read (or write) with the given result.
    bool CompleteOldest(bool write, DWORD error, DWORD bytes) {
        m24win::DeviceRequest r;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            auto& q = write ? writes_ : reads_;
            if (q.empty()) return false;
            r = q.front();
            q.pop_front();
        }
        m24win::CompleteDeviceRequest(r.overlapped, error, bytes);
        return true;
    }
    int Cancels() {
        std::lock_guard<std::mutex> lock(mutex_);
        return cancels_;
    }
    bool IsClosed() {
        std::lock_guard<std::mutex> lock(mutex_);
        return closed_;
    }
    int Submitted() {
        std::lock_guard<std::mutex> lock(mutex_);
        return submitted_;
    }

private:
    // Auto mode: completes reads and writes in submission order; a read's buffer gets the
    // sequence number of its completion (a uint32_t) when it has room for it.
    void Run() {
        std::unique_lock<std::mutex> lock(mutex_);
        for (;;) {
            cv_.wait(lock, [&] { return stop_ || !reads_.empty() || !writes_.empty(); });
            if (stop_) return;
            bool write = reads_.empty();
            auto& q = write ? writes_ : reads_;
            m24win::DeviceRequest r = q.front();
            q.pop_front();
            uint32_t seq = sequence_++;
            DWORD error = ERROR_SUCCESS, bytes = r.length;
            if (r.length == failLength_) {
                error = failError_;
                bytes = failBytes_;
            }
            lock.unlock();
            if (!r.write && r.length >= sizeof seq) std::memcpy(r.buffer, &seq, sizeof seq);
            m24win::CompleteDeviceRequest(r.overlapped, error, bytes);
            lock.lock();
        }
    }

    const Mode mode_;
    std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<m24win::DeviceRequest> reads_, writes_;
    std::thread worker_;
    bool stop_ = false;
    bool closed_ = false;
    DWORD refuse_ = ERROR_SUCCESS;
    DWORD partialBytes_ = 0;
    DWORD cancelResult_ = ERROR_SUCCESS;
    DWORD failLength_ = 0xFFFFFFFFu, failError_ = 0, failBytes_ = 0;
    uint32_t sequence_ = 0;
    int cancels_ = 0;
    int submitted_ = 0;
};

}  // namespace m24test
