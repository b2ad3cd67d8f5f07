#pragma once
// Byte ranges of listening copies. A "get" is checked, its file opened and
// the read registered with its "head" queued; the sender step writes what a
// connection has to send, one unit per call: queued replies on "ctl" first,
// then the "done" of every read whose frames have all left the stack, then
// one frame of one read on "bytes", the reads taking turns. Runs on the
// connection task alone; all its state is in the PhoneConnection.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "log_budget.h"
#include "peer/library_provider.h"
#include "rtc/phone_connection.h"
#include "serve/serve_request.h"

namespace peer {

inline constexpr uint32_t kFrameHeader = 8;
// Data bytes in a full frame: the hello's maxFrame less the header.
inline constexpr uint32_t kFrameData = kMaxFrame - kFrameHeader;
// No new frame while more than this waits in the send buffers of "ctl" and
// "bytes" together: one less than 256 KiB.
inline constexpr size_t kFlowLimit = 0x3FFFF;
// Reads in progress on one connection. Each holds its file open, so a phone
// that asks for thousands at once must not use up the process's descriptors.
inline constexpr size_t kMaxActiveReads = 32;

// The header of one binary message on "bytes": the request's id and the
// low 32 bits of the file position of the first data byte, both big-endian.
// The data follows it.
struct ChunkFrame {
  uint32_t id = 0;
  uint32_t offset = 0;

  static ChunkFrame at(uint32_t id, uint64_t position) { return {id, static_cast<uint32_t>(position)}; }
  std::array<uint8_t, kFrameHeader> header() const;
};

// A "get" that passed the request checks (its id, key, start and end read).
// Queues exactly one reply: "bad_request" when a read in progress has the
// id or the connection has kMaxActiveReads reads, "not_found" when the
// provider has no listening copy for the key or it does not open (a link,
// as the copy or as its folder, is not opened),
// "bad_range" for an empty range or a start at or past the file's length;
// else the "head" (the end clamped to the length), with the read appended.
void serve_asset_range(PhoneConnection& connection, const Request& request, const LibraryProvider& provider);

// At most one unit of sending; true when it made progress. `frame` is
// scratch room for one frame, kept between calls. A failed write ends the
// connection ("a write failed", its line under `log`); a refused one is
// tried again at a later call, a frame with the same bytes from the same
// offset.
bool run_channel_sender(PhoneConnection& connection, std::vector<uint8_t>& frame, BudgetedLog& log, Instant now);

// Forgets the read with this id and its waiting "done"; nothing is queued.
// Frames already accepted still arrive, and a queued "head" still goes.
void cancel_read(PhoneConnection& connection, uint32_t id);

}  // namespace peer
