/*
 * Collects log lines in memory and hands them to the inner writer in batches from one background
 * thread. Write appends under mu_, Run sleeps until there is a reason to drain, and Drain swaps
 * the buffer out and writes it under write_mu_. Flush waits on the requested_ and completed_
 * counters, and Close stops and joins the thread.
 */
#include <chrono>

#include "backend/platform/logging/logging.h"

namespace norva::logging {

BufferedWriter::BufferedWriter(std::shared_ptr<Writer> inner, OutputFactory format, Options options)
    : inner_(std::move(inner)), format_(std::move(format)), options_(options) {
  if (options_.capacity_bytes == 0) options_.capacity_bytes = 1;
  buffer_.reserve(options_.capacity_bytes / 4);
  thread_ = std::thread([this] { Run(); });
}

BufferedWriter::~BufferedWriter() { Close(); }

Status BufferedWriter::Write(std::string_view line) {
  std::unique_lock lock(mu_);
  if (finished_) {
    // The writer's thread has written its last lines: this one goes straight through, in order.
    lock.unlock();
    std::lock_guard write_lock(write_mu_);
    return inner_->Write(line);
  }
  // A line that does not fit is dropped whole and still answered with Ok; only the counters tell.
  // With capacity 1000 and 900 bytes held, 100 more fit and 101 are dropped.
  if (buffer_.size() + line.size() > options_.capacity_bytes) {
    ++dropped_;
    ++dropped_total_;
    return Ok();
  }
  const std::size_t early = options_.capacity_bytes / 4;
  const bool was_below = buffer_.size() < early;
  buffer_.append(line);
  // Only the append that crosses a quarter of the capacity wakes the thread: at capacity 1000,
  // going from 240 to 260 notifies, from 260 to 300 does not.
  if (was_below && buffer_.size() >= early) wake_.notify_one();
  return Ok();
}

void BufferedWriter::Run() {
  std::unique_lock lock(mu_);
  while (!closed_) {
    wake_.wait_for(lock, options_.flush_interval, [&] {
      return closed_ || requested_ > completed_ || buffer_.size() >= options_.capacity_bytes / 4;
    });
    Drain(lock);
  }
  Drain(lock);
  finished_ = true;
  drained_.notify_all();
}

void BufferedWriter::Drain(std::unique_lock<std::mutex>& lock) {
  // Read under the same lock as the swap, so completed_ covers only flushes whose lines are in
  // this batch; a Flush arriving during the write gets a higher ticket and waits for the next
  // drain.
  const std::uint64_t target = requested_;
  std::string batch;
  batch.swap(buffer_);
  buffer_.swap(spare_);  // the memory of the previous batch, empty
  const std::uint64_t dropped = std::exchange(dropped_, 0);
  // The inner write runs without mu_, so callers can go on appending meanwhile.
  lock.unlock();
  std::uint64_t errors = 0;
  {
    std::lock_guard write_lock(write_mu_);
    if (!batch.empty() && !inner_->Write(batch)) ++errors;
    if (dropped > 0 && format_) {
      auto notice = std::make_shared<CaptureWriter>();
      const Record record{std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now()),
                          kLevelWarn,
                          "log records dropped",
                          {{"dropped_count", dropped}}};
      // The notice is formatted into memory, which does not fail.
      (void)format_(notice)->Handle(Context::Background(), record);
      if (!inner_->Write(notice->Text())) ++errors;
    }
  }
  batch.clear();
  lock.lock();
  if (spare_.capacity() < batch.capacity()) spare_.swap(batch);
  write_errors_ += errors;
  if (target > completed_) completed_ = target;
  drained_.notify_all();
}

void BufferedWriter::Flush() {
  std::unique_lock lock(mu_);
  if (finished_) return;
  const std::uint64_t ticket = ++requested_;
  wake_.notify_one();
  drained_.wait(lock, [&] { return completed_ >= ticket || finished_; });
}

void BufferedWriter::Close() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
  }
  wake_.notify_one();
  // A second caller blocks here until the first has joined, so the destructor may follow an
  // explicit Close.
  std::call_once(joined_, [this] {
    if (thread_.joinable()) thread_.join();
  });
}

std::uint64_t BufferedWriter::Dropped() const {
  std::lock_guard lock(mu_);
  return dropped_total_;
}

std::uint64_t BufferedWriter::WriteErrors() const {
  std::lock_guard lock(mu_);
  return write_errors_;
}

}  // namespace norva::logging
