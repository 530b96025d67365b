#pragma once
// A simulated Kelmor arm on a real pseudo-terminal. The product opens the
// slave path exactly as it opens /dev/ttyACM0; this side holds the master and
// plays the arm's controller board and its six bus servos:
//   0x0B read positions  -> reply 0x0B from id 0x5A: 12-byte coordinate block,
//                           then six u16 positions (axes 1..6)
//   0x33 exact move      -> servo id, target, time parameter; no reply
//   0x45 sync move       -> six axis values (axis 2 mirrored as 4096 - c,
//                           claw as (c + 5359) / 4), speed; no reply
//   0x03 to servo 1..6   -> register 0x28: 1 locks the torque, 0 releases it
// The board answers position reads from its cache, which moves do not
// refresh (moves go straight to the servo bus); the cache follows the servos
// only when told to. Knobs spoil replies and the line on purpose.

#include <termios.h>

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/unique_fd.h"
#include "tools/sim_arm/wire.h"

namespace sim_arm {

using Counts = std::array<std::uint16_t, 6>;

struct ReplySplit {
  std::size_t at = 0;  // bytes of the reply (after the prefix) written before the gap
  std::chrono::milliseconds gap{0};
};

struct Knobs {
  // Written ahead of every reply: noise, stray 0xFF bytes, whole other frames.
  Bytes before_reply;
  // The reply written in pieces with pauses between them.
  std::vector<ReplySplit> splits;
  std::uint8_t reply_id = 0x5A;
  std::optional<std::uint8_t> reply_instruction;  // another instruction than 0x0B
  bool bad_checksum = false;
  bool silent = false;                             // position reads get no reply
  std::optional<std::size_t> silent_after_reads;   // answer this many position reads, then none
  std::optional<std::size_t> reply_parameter_bytes;  // shorter or longer than 24
  std::optional<int> failing_servo;                  // this servo ignores moves and torque writes
  bool cache_follows_servos = false;                 // a position read refreshes the cache first
};

struct Options {
  const base::Clock* clock = &base::system_clock();
  Counts start_positions{2048, 2048, 2048, 2048, 2048, 2048};
};

class SimArm {
 public:
  static std::expected<std::unique_ptr<SimArm>, std::string> start(Options options = {});
  ~SimArm();
  SimArm(const SimArm&) = delete;
  SimArm& operator=(const SimArm&) = delete;

  // The slave's path, to be opened like a serial port.
  const std::string& port_path() const { return port_path_; }

  void set_knobs(Knobs knobs);
  void update_knobs(const std::function<void(Knobs&)>& change);

  // Every request frame received, in order, and every byte.
  std::vector<Request> requests() const;
  Bytes received_bytes() const;
  void clear_received();
  // Waits until at least `count` requests have arrived.
  bool wait_for_requests(std::size_t count, std::chrono::milliseconds within) const;

  // Waits until `total` bytes have arrived since the start and been acted
  // on. Tests on a manual clock call it before advancing time, so a move
  // starts when it was sent, not when the board got round to it.
  bool wait_for_total_bytes(std::size_t total, std::chrono::milliseconds within) const;

  Counts positions() const;  // where the servos are now
  Counts cached_positions() const;
  void set_positions(const Counts& counts);  // servos and cache, at rest
  void refresh_cache();
  std::array<bool, 6> torque_locked() const;

  // The port's terminal settings as the product left them.
  std::optional<termios> port_settings() const;
  // Stops reading and stops the line, so the product's writes back up.
  void set_stalled(bool stalled);
  // Closes the master: the product sees a hang-up.
  void hang_up();
  // Bytes the board sends unasked.
  void send_unsolicited(const Bytes& bytes);

 private:
  struct Motion {
    double from = 2048;
    double to = 2048;
    std::chrono::steady_clock::time_point start{};
    double counts_per_ms = 0;  // 0: arrives at once
  };

  SimArm(Options options, base::UniqueFd master, base::UniqueFd slave, base::UniqueFd wake_read,
         base::UniqueFd wake_write, std::string port_path);
  void run(std::stop_token stop);
  void handle(const Request& request);          // with mutex_ held
  Bytes position_reply();                        // with mutex_ held
  double position_of(int axis) const;            // with mutex_ held
  void move_servo(int axis, double to, double counts_per_ms);  // with mutex_ held
  void write_reply(const Bytes& prefix, const Bytes& frame, const std::vector<ReplySplit>& splits);
  void wake();

  const base::Clock& clock_;
  base::UniqueFd master_;
  base::UniqueFd slave_;  // keeps the pty up and lets us read its settings
  base::UniqueFd wake_read_;
  base::UniqueFd wake_write_;
  std::string port_path_;

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  Knobs knobs_;
  std::array<Motion, 6> motion_{};
  Counts cache_{};
  std::array<bool, 6> torque_{true, true, true, true, true, true};
  std::vector<Request> requests_;
  std::size_t reads_answered_ = 0;
  Bytes received_;
  bool stalled_ = false;
  std::size_t total_received_ = 0;  // never cleared
  bool hang_up_requested_ = false;
  bool hung_up_ = false;
  struct Outgoing {
    Bytes bytes;
    bool is_reply = false;  // replies take the knobs' prefix and splits
  };
  std::vector<Outgoing> outgoing_;  // for the thread to write

  std::jthread thread_;
};

// The decoded meaning of a request, for logs.
std::string describe_request(const Request& request);

}  // namespace sim_arm
