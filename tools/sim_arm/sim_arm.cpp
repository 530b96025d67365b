/*
 * Plays an arm's controller board on the master side of a pseudo-terminal. start opens the pty
 * pair, gives the slave deliberately wrong settings and launches a thread that polls the master
 * and a wake pipe. Bytes read from the master pass through a RequestCollector; each complete frame
 * is logged and handed to handle, which changes servo motions or torque flags, or queues a
 * position reply, all under mutex_. Methods called from other threads change state under the same
 * mutex and write to the wake pipe, so the thread's poll returns at once rather than after its 100
 * ms timeout. Servo positions are never stored; they are computed from each axis's Motion and the
 * clock whenever asked.
 */
#include "tools/sim_arm/sim_arm.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>

#include <fmt/format.h>

namespace sim_arm {
namespace {

// Position reads and both kinds of move are acted on only when sent to this id; torque register
// writes use servo ids 1 to 6 instead.
constexpr std::uint8_t kBroadcast = 0xFF;

// The coordinate block the board puts ahead of the positions (x, y, z,
// pitch, roll, claw as signed 16-bit); the station does not decode it.
constexpr std::int16_t kCoordinateBlock[6] = {120, -35, 200, 0, 0, 1195};

// Low byte first: 1195 (0x04AB) appends AB then 04, which le16 reads back as 1195.
void append16(Bytes& out, std::uint16_t value) {
  out.push_back(static_cast<std::uint8_t>(value & 0xFF));
  out.push_back(static_cast<std::uint8_t>(value >> 8));
}

// A pty write may take only part of the data, so this loops until every byte is out, retrying on
// EINTR and EAGAIN.
void write_all(int fd, const std::uint8_t* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return;  // the line is gone; a real board would not notice either
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
}

// Reads errno when called, so it must come straight after the failing call.
std::string errno_text(const char* what) { return fmt::format("{}: {}", what, std::strerror(errno)); }

// Deliberately unlike the arm's settings, so a test sees the product set
// every one of them.
void spoil_settings(int slave) {
  termios settings{};
  // If the settings cannot be read, the slave keeps whatever the system gave it.
  if (::tcgetattr(slave, &settings) != 0) return;
  settings.c_cflag |= PARENB | CSTOPB | CRTSCTS;
  settings.c_cflag &= ~CLOCAL;
  ::cfsetispeed(&settings, B9600);
  ::cfsetospeed(&settings, B9600);
  // With VMIN 1 and VTIME 0 a blocking read waits for at least one byte and has no timer.
  settings.c_cc[VMIN] = 1;
  settings.c_cc[VTIME] = 0;
  ::tcsetattr(slave, TCSANOW, &settings);
}

}  // namespace

// Each failing step returns its errno text, and the descriptors opened so far are closed by their
// UniqueFd owners. The thread starts only after the object is fully built, because run uses its
// members from the first poll.
std::expected<std::unique_ptr<SimArm>, std::string> SimArm::start(Options options) {
  base::UniqueFd master(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (!master) return std::unexpected(errno_text("posix_openpt"));
  if (::grantpt(master.get()) != 0 || ::unlockpt(master.get()) != 0) return std::unexpected(errno_text("unlockpt"));
  char name[128];
  if (::ptsname_r(master.get(), name, sizeof name) != 0) return std::unexpected(errno_text("ptsname_r"));
  // O_NONBLOCK applies only to this descriptor; the product opens the same path with its own
  // flags.
  base::UniqueFd slave(::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK));
  if (!slave) return std::unexpected(errno_text("open pty slave"));
  spoil_settings(slave.get());
  int pipe_fds[2];
  // Both ends are non-blocking, so the drain loop in run stops once the pipe is empty and wake
  // never blocks on a full pipe.
  if (::pipe2(pipe_fds, O_CLOEXEC | O_NONBLOCK) != 0) return std::unexpected(errno_text("pipe2"));
  std::unique_ptr<SimArm> arm(new SimArm(options, std::move(master), std::move(slave), base::UniqueFd(pipe_fds[0]),
                                         base::UniqueFd(pipe_fds[1]), name));
  // The thread holds a raw pointer; the destructor joins it before any member it uses is
  // destroyed.
  arm->thread_ = std::jthread([raw = arm.get()](std::stop_token stop) { raw->run(stop); });
  return arm;
}

// clock_ refers to the caller's clock, which must outlive the arm.
SimArm::SimArm(Options options, base::UniqueFd master, base::UniqueFd slave, base::UniqueFd wake_read,
               base::UniqueFd wake_write, std::string port_path)
    : clock_(*options.clock),
      master_(std::move(master)),
      slave_(std::move(slave)),
      wake_read_(std::move(wake_read)),
      wake_write_(std::move(wake_write)),
      port_path_(std::move(port_path)) {
  // Each axis starts at rest (from equal to to, rate 0), and the cache matches, so positions and
  // cached_positions agree until the first move.
  for (int axis = 0; axis < 6; ++axis) {
    const double count = options.start_positions[static_cast<std::size_t>(axis)];
    motion_[static_cast<std::size_t>(axis)] = Motion{count, count, {}, 0};
  }
  cache_ = options.start_positions;
}

// Waking after the stop request makes poll return now instead of up to 100 ms later.
SimArm::~SimArm() {
  thread_.request_stop();
  wake();
  if (thread_.joinable()) thread_.join();
}

void SimArm::wake() {
  // The result is ignored: if the pipe is full, a wake is already pending.
  const std::uint8_t byte = 1;
  (void)!::write(wake_write_.get(), &byte, 1);
}

void SimArm::set_knobs(Knobs knobs) {
  std::lock_guard lock(mutex_);
  knobs_ = std::move(knobs);
}

// change runs under the lock, so its read-modify-write cannot interleave with run copying the
// knobs; it must not call back into the arm, since mutex_ is not recursive.
void SimArm::update_knobs(const std::function<void(Knobs&)>& change) {
  std::lock_guard lock(mutex_);
  change(knobs_);
}

// A copy, so the caller can use it after the lock is released.
std::vector<Request> SimArm::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

Bytes SimArm::received_bytes() const {
  std::lock_guard lock(mutex_);
  return received_;
}

// total_received_ and reads_answered_ are left alone, so byte totals and silent_after_reads keep
// counting from the start.
void SimArm::clear_received() {
  std::lock_guard lock(mutex_);
  requests_.clear();
  received_.clear();
}

// Compares against requests_.size(), which clear_received resets; run notifies after every read
// chunk.
bool SimArm::wait_for_requests(std::size_t count, std::chrono::milliseconds within) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, within, [&] { return requests_.size() >= count; });
}

bool SimArm::wait_for_total_bytes(std::size_t total, std::chrono::milliseconds within) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, within, [&] { return total_received_ >= total; });
}

// Linear travel at a fixed rate. From 1000 to 1600 at 0.2 counts/ms: after 1500 ms it has
// travelled 300, giving 1300; from 3000 ms on it returns 1600. A rate of 0 or below means already
// there, and a clock reading before the start counts as no travel.
double SimArm::position_of(int axis) const {
  const Motion& m = motion_[static_cast<std::size_t>(axis)];
  if (m.counts_per_ms <= 0) return m.to;
  const double elapsed_ms = std::chrono::duration<double, std::milli>(clock_.monotonic_now() - m.start).count();
  const double travelled = std::max(0.0, elapsed_ms) * m.counts_per_ms;
  const double distance = std::abs(m.to - m.from);
  if (travelled >= distance) return m.to;
  return m.from + (m.to > m.from ? travelled : -travelled);
}

Counts SimArm::positions() const {
  std::lock_guard lock(mutex_);
  Counts out{};
  for (int axis = 0; axis < 6; ++axis) {
    // Rounded, then clamped to 0..65535, since a coded claw target can fall below 0: a wire value
    // of 0 gives 0 * 4 - 5359.
    out[static_cast<std::size_t>(axis)] = static_cast<std::uint16_t>(std::clamp(std::lround(position_of(axis)), 0L, 65535L));
  }
  return out;
}

Counts SimArm::cached_positions() const {
  std::lock_guard lock(mutex_);
  return cache_;
}

void SimArm::set_positions(const Counts& counts) {
  std::lock_guard lock(mutex_);
  // Rate 0 puts each axis at rest, so the start time is never read.
  for (std::size_t axis = 0; axis < 6; ++axis) motion_[axis] = Motion{double(counts[axis]), double(counts[axis]), {}, 0};
  cache_ = counts;
}

void SimArm::refresh_cache() {
  // positions() takes mutex_ itself, so it runs before the lock here; taking it twice would
  // deadlock.
  const Counts now = positions();
  std::lock_guard lock(mutex_);
  cache_ = now;
}

std::array<bool, 6> SimArm::torque_locked() const {
  std::lock_guard lock(mutex_);
  return torque_;
}

std::optional<termios> SimArm::port_settings() const {
  termios settings{};
  // Terminal settings belong to the terminal, not the descriptor, so whatever the product set
  // through its own descriptor shows up here. slave_ never changes after construction, so no lock
  // is taken.
  if (::tcgetattr(slave_.get(), &settings) != 0) return std::nullopt;
  return settings;
}

void SimArm::set_stalled(bool stalled) {
  std::lock_guard lock(mutex_);
  stalled_ = stalled;
  // Suspending the slave's output is what a stuck adapter looks like to the
  // writer: no room, and poll never reports it writable.
  ::tcflow(slave_.get(), stalled ? TCOOFF : TCOON);
  // Makes run see stalled_ at once and stop polling the master.
  wake();
}

// Blocks until the thread has closed the master. A second call returns at once because hung_up_ is
// already set. From then on, queued replies are dropped.
void SimArm::hang_up() {
  std::unique_lock lock(mutex_);
  hang_up_requested_ = true;
  wake();
  changed_.wait(lock, [&] { return hung_up_; });
}

void SimArm::send_unsolicited(const Bytes& bytes) {
  std::lock_guard lock(mutex_);
  // Unsolicited bytes are written without the knobs' prefix or splits.
  outgoing_.push_back({bytes, false});
  wake();
}

void SimArm::move_servo(int axis, double to, double counts_per_ms) {
  // failing_servo counts from 1 and axis from 0. The new motion starts wherever the servo is now,
  // so a move sent mid-travel carries on from the interpolated point.
  if (knobs_.failing_servo == axis + 1) return;
  const double from = position_of(axis);
  motion_[static_cast<std::size_t>(axis)] = Motion{from, to, clock_.monotonic_now(), counts_per_ms};
}

// Twelve coordinate bytes and twelve cache bytes make 24 parameters: a 30-byte frame with len 26.
// reply_parameter_bytes cuts or zero-pads that block, and bad_checksum adds 1 to the sum byte.
Bytes SimArm::position_reply() {
  if (knobs_.cache_follows_servos) {
    for (int axis = 0; axis < 6; ++axis) {
      cache_[static_cast<std::size_t>(axis)] =
          static_cast<std::uint16_t>(std::clamp(std::lround(position_of(axis)), 0L, 65535L));
    }
  }
  Bytes parameters;
  for (std::int16_t value : kCoordinateBlock) append16(parameters, static_cast<std::uint16_t>(value));
  for (std::uint16_t count : cache_) append16(parameters, count);
  if (knobs_.reply_parameter_bytes) parameters.resize(*knobs_.reply_parameter_bytes, 0);
  return build_frame(knobs_.reply_id, knobs_.reply_instruction.value_or(0x0B), parameters,
                     knobs_.bad_checksum ? 1 : 0);
}

void SimArm::handle(const Request& request) {
  // Bad-checksum frames are still logged by run, but they change nothing. Wrong ids, wrong sizes
  // and unknown instructions are dropped without a reply.
  if (!request.checksum_ok) return;
  const Bytes& p = request.parameters;
  switch (request.instruction) {
    case 0x0B:
      if (request.id != kBroadcast || knobs_.silent) return;
      // With a limit of 2, the third read and every later one get no answer; only answered reads
      // are counted.
      if (knobs_.silent_after_reads && reads_answered_ >= *knobs_.silent_after_reads) return;
      ++reads_answered_;
      // Only queued here; run writes it after releasing the lock.
      outgoing_.push_back({position_reply(), true});
      return;
    case 0x33: {  // servo, target, time parameter
      if (request.id != kBroadcast || p.size() != 5 || p[0] < 1 || p[0] > 6) return;
      const unsigned time = le16(p, 3);
      // The board moves a servo 2000 counts in 3 * time / 20 ms.
      move_servo(p[0] - 1, le16(p, 1), time == 0 ? 0.0 : 40000.0 / (3.0 * time));
      return;
    }
    case 0x45: {  // six axis values, speed
      if (request.id != kBroadcast || p.size() != 14) return;
      const unsigned speed = le16(p, 12);
      // One rate for all six axes: 300 / 1500 = 0.2 counts per ms.
      const double rate = speed == 0 ? 0.0 : speed / 1500.0;  // speed 300: 200 counts a second
      for (int axis = 0; axis < 6; ++axis) {
        double count = le16(p, static_cast<std::size_t>(axis) * 2);
        // Undoes the wire coding: a mirrored 2496 becomes 1600, and a claw value of 1638 becomes
        // 1638 * 4 - 5359 = 1193.
        if (axis == 1) count = 4096 - count;
        if (axis == 5) count = count * 4 - 5359;
        move_servo(axis, count, rate);
      }
      return;
    }
    case 0x03:  // register write to one servo
      // Only register 0x28 with one value byte is acted on; any non-zero value locks the torque.
      if (request.id < 1 || request.id > 6 || p.size() != 2 || p[0] != 0x28) return;
      if (knobs_.failing_servo == request.id) return;
      torque_[request.id - 1u] = p[1] != 0;
      return;
    default:
      return;
  }
}

// split.at is an offset into prefix and frame together. With a 3-byte prefix, a 30-byte frame and
// one split {5, 20 ms}, this writes 5 bytes, sleeps, then writes the other 28. Taking the maximum
// in done means bytes are never resent; a split at or before done only adds its pause. The pauses
// run on the arm's thread, so nothing is read meanwhile.
void SimArm::write_reply(const Bytes& prefix, const Bytes& frame, const std::vector<ReplySplit>& splits) {
  Bytes all = prefix;
  all.insert(all.end(), frame.begin(), frame.end());
  std::size_t done = 0;
  for (const ReplySplit& split : splits) {
    const std::size_t upto = std::min(split.at, all.size());
    if (upto > done) write_all(master_.get(), all.data() + done, upto - done);
    done = std::max(done, upto);
    std::this_thread::sleep_for(split.gap);
  }
  if (done < all.size()) write_all(master_.get(), all.data() + done, all.size() - done);
}

void SimArm::run(std::stop_token stop) {
  // The arm's controller is a device of its own and never waits for the
  // host's processor; the product's 100 ms write and 500 ms read time-outs
  // count on that. On a loaded machine an ordinary thread can wait longer
  // than that for its turn, so this one asks for the highest share it may
  // have (granted to root; elsewhere it stays ordinary).
  (void)::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), -20);
  // Lives across loop turns, so a frame split over several reads is still put together.
  RequestCollector collector;
  while (!stop.stop_requested()) {
    bool stalled = false;
    {
      std::lock_guard lock(mutex_);
      stalled = stalled_;
      // Closing the master here, on the thread that polls it, means the descriptor is never closed
      // under a running poll.
      if (hang_up_requested_ && !hung_up_) {
        master_.reset();
        hung_up_ = true;
        changed_.notify_all();
      }
    }
    // poll ignores a negative descriptor, so while stalled the product's bytes stay in the pty and
    // only wakes or the timeout end the wait.
    pollfd fds[2] = {{wake_read_.get(), POLLIN, 0}, {stalled ? -1 : master_.get(), POLLIN, 0}};
    // Any error other than EINTR ends the thread quietly. The 100 ms timeout caps how long a stop
    // can take without a wake.
    if (::poll(fds, 2, 100) < 0 && errno != EINTR) return;

    if (fds[0].revents & POLLIN) {
      std::uint8_t drain[64];
      // Reads until the non-blocking pipe is empty, so several wakes fold into one turn.
      while (::read(wake_read_.get(), drain, sizeof drain) > 0) {
      }
    }
    if (fds[1].revents & POLLIN) {
      std::uint8_t buffer[512];
      const ssize_t n = ::read(master_.get(), buffer, sizeof buffer);
      if (n > 0) {
        collector.push({buffer, static_cast<std::size_t>(n)});
        std::lock_guard lock(mutex_);
        received_.insert(received_.end(), buffer, buffer + n);
        while (auto request = collector.next()) {
          requests_.push_back(*request);
          handle(*request);
        }
        // Raised only after every complete frame in this chunk has been handled, so anyone waiting
        // on the total sees the moves already started.
        total_received_ += static_cast<std::size_t>(n);
        changed_.notify_all();
      } else if (n < 0 && errno == EIO) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));  // no slave open right now
      }
    }
    std::vector<Outgoing> outgoing;
    Knobs knobs;
    {
      std::lock_guard lock(mutex_);
      // The queue is taken and the knobs copied under the lock, and the writes happen after it is
      // released. Slow writes and split pauses then never hold up callers.
      outgoing.swap(outgoing_);
      knobs = knobs_;
      if (hung_up_) outgoing.clear();
    }
    for (const Outgoing& out : outgoing) {
      // A reply uses the prefix and splits as they are when it is written, not as they were when
      // the request came in.
      if (out.is_reply) {
        write_reply(knobs.before_reply, out.bytes, knobs.splits);
      } else {
        write_reply({}, out.bytes, {});
      }
    }
  }
}

std::string describe_request(const Request& request) {
  const Bytes& p = request.parameters;
  // Bad frames are shown by size only, since their fields may be garbage.
  if (!request.checksum_ok) return fmt::format("frame with a bad checksum ({} bytes)", request.raw.size());
  switch (request.instruction) {
    case 0x0B:
      return "0x0B read positions";
    case 0x33:
      if (p.size() == 5) return fmt::format("0x33 exact move: servo {} to {} (time {})", p[0], le16(p, 1), le16(p, 3));
      break;
    case 0x45:
      if (p.size() == 14) {
        return fmt::format("0x45 sync move: {} {} {} {} {} {} speed {} (axis 2 mirrored, claw coded)", le16(p, 0),
                           le16(p, 2), le16(p, 4), le16(p, 6), le16(p, 8), le16(p, 10), le16(p, 12));
      }
      break;
    case 0x03:
      if (p.size() == 2) return fmt::format("0x03 servo {} register 0x{:02X} = {}", request.id, p[0], p[1]);
      break;
    // A known instruction with the wrong parameter count also ends up here: 0x33 with 4 parameters
    // prints as "instruction 0x33 to id 0xFF with 4 parameter bytes".
    default:
      break;
  }
  return fmt::format("instruction 0x{:02X} to id 0x{:02X} with {} parameter bytes", request.instruction, request.id,
                     p.size());
}

}  // namespace sim_arm
