#include "engine/output_capture.h"

#include <poll.h>

#include "base/files.h"
#include "base/text.h"
#include "base/utf8.h"
#include "log/log.h"
#include "log/thread.h"

namespace nimbo {
namespace {

constexpr LogTarget kLog{"proxy_engine::adapter_common"};

constexpr size_t kReadSize = 8 * kKiB;
constexpr size_t kMaxLineBytes = 64 * kKiB;
constexpr int kMaxFailures = 8;
// More than a pipe holds, and yet an engine that floods its output cannot keep a drain going.
constexpr int kReadsPerDrain = 16;

}  // namespace

OutputCapture::OutputCapture(std::string_view label, UniqueFd output, UniqueFd error,
                             LineHandler on_line)
    : label_(label),
      on_line_(std::move(on_line)),
      streams_{Stream{std::move(output)}, Stream{std::move(error)}} {
  for (const Stream& stream : streams_) set_nonblocking(stream.pipe.get());
  thread_ = start_thread("nimbo-output", [this](std::stop_token stop) { run(stop); });
}

OutputCapture::~OutputCapture() {
  thread_ = {};
  drain();
}

void OutputCapture::drain() {
  const std::lock_guard lock(mutex_);
  for (Stream& stream : streams_) {
    for (int reads = 0; reads < kReadsPerDrain && !stream.ended; ++reads) {
      if (!read_once(stream)) break;
    }
  }
}

void OutputCapture::run(std::stop_token stop) {
  const StopEvent stopped(stop);
  while (!stop.stop_requested()) {
    std::vector<pollfd> watched;
    for (const std::lock_guard lock(mutex_); const Stream& stream : streams_) {
      if (!stream.ended) watched.push_back({stream.pipe.get(), POLLIN});
    }
    if (watched.empty()) return;
    watched.push_back({stopped.fd(), POLLIN});
    ::poll(watched.data(), watched.size(), -1);
    drain();
  }
}

bool OutputCapture::read_once(Stream& stream) {
  std::array<char, kReadSize> buffer;
  const IoResult<size_t> size = read_some(stream.pipe.get(), buffer);
  if (!size) {
    if (size.error().code == EAGAIN) return false;
    note_failure(stream, size.error());
  } else if (*size > 0) {
    take(stream, {buffer.data(), *size});
  } else {
    if (!stream.line.empty()) finish_line(stream);
    stream.ended = true;
  }
  return true;
}

void OutputCapture::take(Stream& stream, std::string_view bytes) {
  while (!bytes.empty()) {
    const std::string_view piece = bytes.substr(0, bytes.find('\n'));
    stream.line += piece.substr(0, kMaxLineBytes - stream.line.size());
    if (piece.size() == bytes.size()) return;
    finish_line(stream);
    bytes.remove_prefix(piece.size() + 1);
  }
}

void OutputCapture::finish_line(Stream& stream) {
  std::string line = to_utf8_lossy(trim_end(stream.line, "\r"));
  if (stream.line.size() == kMaxLineBytes) line += " ...[truncated]";  // The line feed counts.
  stream.line.clear();
  stream.failures = 0;
  on_line_(std::move(line));
}

void OutputCapture::note_failure(Stream& stream, IoError error) {
  stream.line.clear();
  stream.ended = ++stream.failures == kMaxFailures;
  if (stream.ended) {
    LOG_WARN(kLog, "[{}] 引擎输出连续读失败,停止采集: {}", label_, error);
  } else {
    LOG_WARN(kLog, "[{}] 引擎输出读失败,继续读: {}", label_, error);
  }
}

}  // namespace nimbo
