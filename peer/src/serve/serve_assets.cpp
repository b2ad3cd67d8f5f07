/*
 * Serves byte ranges of files to a phone, with JSON replies on "ctl" and binary frames on "bytes".
 * serve_asset_range() opens the file, queues the head and adds an ActiveRead to the connection;
 * each run_channel_sender() call then moves the connection on by one step. A read whose last frame
 * is accepted moves from reads to pending_done, and its "done" becomes a reply once enough bytes
 * have left the send buffer. The functions share the connection's queues and its bytes_written
 * count, with no lock.
 */
#include "serve/serve_assets.h"

#include <algorithm>

#include "base/json.h"
#include "base/log.h"

namespace peer {

namespace {

spdlog::logger& serve_log() {
  static const auto log = base::log::get("peer::serve");
  return *log;
}

// {"end":..,"id":..,"size":..,"start":..,"t":"head"}
std::string head_reply(uint64_t end, uint32_t id, uint64_t size, uint64_t start) {
  std::string out;
  base::json::ObjectWriter w(out);
  w.whole("end", end);
  w.whole("id", id);
  w.whole("size", size);
  w.whole("start", start);
  w.text("t", "head");
  w.close();
  return out;
}

// {"id":..,"t":"done"}
std::string done_reply(uint32_t id) {
  std::string out;
  base::json::ObjectWriter w(out);
  w.whole("id", id);
  w.text("t", "done");
  w.close();
  return out;
}

// Shifts give the same bytes on any host: 0x01020304 is written as 01 02 03 04.
void put_big_endian(uint32_t value, uint8_t* out) {
  out[0] = static_cast<uint8_t>(value >> 24);
  out[1] = static_cast<uint8_t>(value >> 16);
  out[2] = static_cast<uint8_t>(value >> 8);
  out[3] = static_cast<uint8_t>(value);
}

// A channel that is not set or not open counts as 0 bytes waiting, so callers can add up both
// channels without checking them first.
size_t buffered(const PhoneConnection& connection, std::optional<uint16_t> channel) {
  if (!channel || !connection.rtc->channel_open(*channel)) return 0;
  return connection.rtc->buffered_amount(*channel);
}

// Writes the first queued reply on "ctl"; true when it was accepted.
bool write_next_reply(PhoneConnection& connection, BudgetedLog& log, Instant now) {
  // The caller has checked that ctl_channel is set and that replies is not empty; neither is
  // checked again here.
  const uint16_t ctl = *connection.ctl_channel;
  if (!connection.rtc->channel_open(ctl)) return false;
  const std::string& text = connection.replies.front().text;
  const auto written =
      connection.rtc->write(ctl, {reinterpret_cast<const uint8_t*>(text.data()), text.size()}, false);
  switch (written.outcome) {
    case webrtc::WriteOutcome::Accepted: break;
    case webrtc::WriteOutcome::NotNow: return false;
    case webrtc::WriteOutcome::Failed:
      log.info("ctl write failed", now, fmt::format("ctl write failed: {}", written.error));
      connection.end(end_reason::kWriteFailed);
      return false;
  }
  // Must come before pop_front(), which destroys the reply. A read cancelled while its head was
  // queued matches nothing here, and the head has still gone out.
  if (const auto head_of = connection.replies.front().head_of) {
    for (auto& read : connection.reads)
      if (read.id == *head_of) read.head_sent = true;
  }
  connection.replies.pop_front();
  return true;
}

// Queues the "done" of every finished read that "bytes" has sent on.
bool queue_due_dones(PhoneConnection& connection) {
  const size_t waiting = buffered(connection, connection.bytes_channel);
  // With 100000 bytes written and 30000 still waiting, 70000 have drained: a "done" with threshold
  // 70000 is due, one with 70001 is not. The comparison keeps the unsigned subtraction from
  // wrapping.
  const uint64_t drained = connection.bytes_written > waiting ? connection.bytes_written - waiting : 0;
  bool queued = false;
  std::erase_if(connection.pending_done, [&](const PendingDone& done) {
    if (done.threshold > drained) return false;
    serve_log().debug("done {}", done.id);
    connection.replies.emplace_back(done_reply(done.id));
    queued = true;
    return true;
  });
  return queued;
}

// The first read whose head has gone, taken out of the queue; the ones
// before it move to the back. Each read is looked at once.
std::optional<ActiveRead> take_ready_read(std::deque<ActiveRead>& reads) {
  // With reads A, B, C where only B's head has gone, A moves to the back, B is returned and C, A
  // remain. When none is ready, the queue has gone round once and is in its old order.
  for (size_t looked = 0, count = reads.size(); looked < count; ++looked) {
    ActiveRead read = std::move(reads.front());
    reads.pop_front();
    if (read.head_sent) return read;
    reads.push_back(std::move(read));
  }
  return std::nullopt;
}

// One frame of the read; its file is read at the position, so a refused
// frame is built again from the same bytes.
bool send_frame(PhoneConnection& connection, ActiveRead read, std::vector<uint8_t>& frame, BudgetedLog& log,
                Instant now) {
  // At least 1, since empty ranges are refused and a finished read leaves the queue. The minimum
  // is taken in 64 bits, so a long remainder is not cut before it is compared.
  const auto n = static_cast<uint32_t>(std::min<uint64_t>(read.end - read.position, kFrameData));
  frame.resize(kFrameHeader + n);
  // The offset wraps for large files: position 4294967306 is sent as 10.
  const auto header = ChunkFrame::at(read.id, read.position).header();
  std::copy(header.begin(), header.end(), frame.begin());
  // The read was already taken out of the queue, so returning here drops it and its file. The
  // phone gets an error in place of the "done", and the queued reply counts as progress.
  if (!read.file->read_exact_at(frame.data() + kFrameHeader, n, read.position)) {
    connection.replies.emplace_back(channel_error_reply(read.id, ErrorCode::NotFound));
    return true;
  }
  const uint16_t bytes = *connection.bytes_channel;
  if (!connection.rtc->channel_open(bytes)) return false;
  const auto written = connection.rtc->write(bytes, frame, true);
  switch (written.outcome) {
    case webrtc::WriteOutcome::Failed:
      log.info("bytes write failed", now, fmt::format("bytes write failed: {}", written.error));
      connection.end(end_reason::kWriteFailed);
      return false;
    case webrtc::WriteOutcome::NotNow:
      // Tried first next time.
      connection.reads.push_front(std::move(read));
      return false;
    case webrtc::WriteOutcome::Accepted: break;
  }
  // Counts the header too, so that the sum covers whole messages like the buffered amount it is
  // compared with: 100 data bytes add 108.
  connection.bytes_written += kFrameHeader + n;
  read.position += n;
  // The threshold includes the frame just accepted, so the "done" waits for that one too. An
  // unfinished read goes to the back, which gives the other reads their turn.
  if (read.position == read.end) {
    connection.pending_done.push_back({read.id, connection.bytes_written});
  } else {
    connection.reads.push_back(std::move(read));
  }
  return true;
}

}  // namespace

std::array<uint8_t, kFrameHeader> ChunkFrame::header() const {
  std::array<uint8_t, kFrameHeader> out{};
  put_big_endian(id, out.data());
  put_big_endian(offset, out.data() + 4);
  return out;
}

void serve_asset_range(PhoneConnection& connection, const Request& request, const LibraryProvider& provider) {
  const uint32_t id = *request.id;
  const auto refuse = [&](ErrorCode code) { connection.replies.emplace_back(channel_error_reply(id, code)); };
  // Checked before the file is opened, so a refused request holds no descriptor. Reads that only
  // wait for their "done" are in pending_done and do not count towards the limit.
  if (std::any_of(connection.reads.begin(), connection.reads.end(), [&](const ActiveRead& r) { return r.id == id; }) ||
      connection.reads.size() >= kMaxActiveReads)
    return refuse(ErrorCode::BadRequest);
  const auto path = provider.stream_path(request.key);
  if (!path) return refuse(ErrorCode::NotFound);
  // A link planted in the cache must not lead a phone outside it.
  auto file = base::RegularFile::open_without_links(*path);
  if (!file) return refuse(ErrorCode::NotFound);
  const uint64_t length = file->size();
  // The end is exclusive. For a length of 1000, a start of 1000 is refused, while 900 to 5000 is
  // served as 900 to 1000. An empty file has no valid start.
  if ((request.end && *request.end <= request.start) || request.start >= length) return refuse(ErrorCode::BadRange);
  const uint64_t end = request.end ? std::min(*request.end, length) : length;
  file->expect_sequential_read();
  // The reply carries the read's id so that write_next_reply() can set head_sent; until then
  // take_ready_read() passes the read over.
  connection.replies.push_back(QueuedReply::head(head_reply(end, id, length, request.start), id));
  connection.reads.push_back(
      ActiveRead{std::make_unique<base::RegularFile>(std::move(*file)), request.start, end, id, false});
}

bool run_channel_sender(PhoneConnection& connection, std::vector<uint8_t>& frame, BudgetedLog& log, Instant now) {
  if (!connection.ctl_channel) return false;
  // Nothing below while a reply waits: no "done" and no frame.
  if (!connection.replies.empty()) return write_next_reply(connection, log, now);
  if (!connection.bytes_channel) return false;
  // Only queues the replies; the next call writes the first of them.
  if (!connection.pending_done.empty() && queue_due_dones(connection)) return true;
  if (connection.reads.empty()) return false;
  // Holds back frames only, as replies and "done" are dealt with above. It is checked before the
  // frame is added, so with exactly 262143 bytes waiting one more frame still goes.
  if (buffered(connection, connection.ctl_channel) + buffered(connection, connection.bytes_channel) > kFlowLimit)
    return false;
  auto read = take_ready_read(connection.reads);
  if (!read) return false;
  return send_frame(connection, std::move(*read), frame, log, now);
}

void cancel_read(PhoneConnection& connection, uint32_t id) {
  std::erase_if(connection.reads, [id](const ActiveRead& read) { return read.id == id; });
  // Without this a cancelled read whose frames were all accepted would still get its "done". One
  // already moved to replies stays there.
  std::erase_if(connection.pending_done, [id](const PendingDone& done) { return done.id == id; });
}

}  // namespace peer
