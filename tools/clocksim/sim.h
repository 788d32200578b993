// A simulated Anviz time clock: the clock side of the protocol on loopback
// TCP, with records, enrolled users, a drifting clock and injectable faults.
// Tests run a Server in-process; the clocksim program wraps the same code.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "anviz/anviz.h"
#include "common/error.h"
#include "common/time.h"

namespace kestrelon::clocksim {

// One way to spoil replies.
struct Fault {
  enum class Kind {
    kDeviceCode,  // reply carries the device code + 1
    kAck,         // reply carries a wrong acknowledgement byte
    kStx,         // reply starts with a wrong start byte
    kChecksum,    // reply checksum is off by one
    kErrorCode,   // reply carries return code `code`; the command is not carried out
    kNo72,        // 0x72 is unsupported (return code `code`, default 0x01)
    kSlow,        // reply is sent after `delay`
    kTrickle,     // reply bytes are sent one at a time, `delay` apart
    kDrop,        // half the reply is sent, then the connection is closed
    kMute,        // no reply at all
    kShort,       // reply payload cut to half its length (checksum still right)
    kForeign,     // an HTTP error line instead of a frame
    kRefuse,      // connections are refused (the port is bound but not listening)
  };
  Kind kind;
  std::optional<uint8_t> command;  // none: every command
  uint8_t code = 0x01;
  Nanos delay{};
  int64_t skip = 0;    // matching replies left alone before it starts
  int64_t times = -1;  // replies it spoils; -1: all

  // "KIND[:ARG][@CMD][+SKIP][#TIMES]", e.g. "error:0x05@0x4e#1",
  // "slow:3s@0x40", "drop@0x40+1", "no72".
  static Result<Fault> Parse(std::string_view spec);
};

// One enrolled user.
struct StaffEntry {
  uint64_t user_code = 0;
  std::string name;                     // UTF-8; written as UTF-16 or single bytes by record size
  std::optional<std::string> raw_name;  // exact bytes of the name field, when given
  std::optional<uint32_t> password;     // none: 0xFF bytes
  std::optional<uint32_t> card;         // none: 0xFF bytes; 0 gives zero bytes
  uint16_t fingers = 0;                 // enrolment bits
};

struct ClockConfig {
  std::string host = "127.0.0.1";
  uint16_t port = 0;  // 0: an ephemeral port
  uint32_t device_code = 1;
  std::string serial;  // empty: "SIM" + device code
  std::string zone = "UTC";
  Nanos offset{};                             // added to the true time: positive runs ahead
  std::vector<anviz::Record> records;         // held at start, all new
  double rate = 0;                            // records generated per second while running
  uint64_t users_first = 1, users_last = 20;  // user codes of generated records
  std::vector<StaffEntry> staff;
  int staff_size = 40;  // 40, 30 or 27
  std::vector<Fault> faults;
  TimeSource now = SystemNow;
};

// "key=value,..." (see README.md); count=N expands to N clocks on
// consecutive ports and device codes.
Result<std::vector<ClockConfig>> ParseClockSpec(std::string_view spec);
// A file of clock specs, one a line; blank lines and lines starting with '#'
// are skipped.
Result<std::vector<ClockConfig>> LoadConfigFile(const std::string& path);
// "user_code,YYYY-MM-DD HH:MM:SS[,backup[,type]]" lines.
Result<std::vector<anviz::Record>> LoadRecordsFile(const std::string& path);
// "user_code,name[,password[,card[,fingers]]]" lines; "hex:..." names are raw bytes.
Result<std::vector<StaffEntry>> LoadStaffFile(const std::string& path);
// Go-style duration ("90s", "-7m3s", "250ms") or whole seconds.
std::optional<Nanos> ParseDuration(std::string_view s);

// The staff-list record of one user in the given size.
std::string EncodeStaff(const StaffEntry& s, int size);
std::string EncodeRecord(const anviz::Record& r);

// One request as the clock received it.
struct Request {
  uint8_t command;
  std::string payload;
};

// What to send back for one request.
struct ReplyPlan {
  bool reply = true;
  std::vector<uint8_t> bytes;
  Nanos delay{};
  Nanos trickle{};
  std::optional<size_t> drop_after;  // close the connection after this many bytes
};

// The state of one simulated clock; safe for concurrent use.
class Clock {
 public:
  explicit Clock(ClockConfig cfg);

  const ClockConfig& config() const { return cfg_; }
  uint16_t port() const { return port_; }
  std::string address() const;

  // The protocol: what to answer to one request frame's fields.
  ReplyPlan Respond(uint32_t device_code, uint8_t command, std::string_view payload);

  // Control and inspection for tests.
  void AddRecords(const std::vector<anviz::Record>& recs);
  void SetStaff(std::vector<StaffEntry> staff, int size);
  void SetFaults(std::vector<Fault> faults);
  void AddFault(Fault f);
  // A fixed reply payload for a command (return code 0), replacing its handler.
  void SetPayloadOverride(uint8_t command, std::string payload);
  // Exact bytes to answer a command with, after which the clock hangs up.
  void SetRawReply(uint8_t command, std::string bytes);
  void SetOffset(Nanos offset);
  size_t RecordCount();
  size_t NewCount();
  LocalTime WallNow();
  std::vector<Request> Requests();
  void ClearRequests();

 private:
  friend class Server;
  void generateLocked(Instant now);
  std::string handleLocked(uint8_t command, std::string_view payload, uint8_t& rc);

  ClockConfig cfg_;
  Zone zone_;
  uint16_t port_ = 0;
  Instant started_;

  std::mutex mu_;
  std::vector<anviz::Record> records_;
  size_t new_start_ = 0;  // records_[new_start_..] are new
  size_t read_cursor_ = 0;
  size_t staff_cursor_ = 0;
  int64_t generated_ = 0;
  std::vector<Fault> faults_;
  std::map<uint8_t, std::string> overrides_;
  std::map<uint8_t, std::string> raw_replies_;
  std::deque<Request> requests_;
};

// Listens for many clocks on many ports and serves each connection on its
// own thread until stopped.
class Server {
 public:
  Server();
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds the clock's port (listening unless it has a refuse fault).
  Result<Clock*> Add(ClockConfig cfg);
  // Refuses or accepts connections from now on.
  Status SetRefusing(Clock* clock, bool refusing);
  void Stop();

 private:
  struct Listener {
    Clock* clock;
    int fd;
    bool listening;
  };
  struct Conn {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  void acceptLoop();
  void serve(int fd, Clock* clock);
  void wake();

  std::mutex mu_;
  std::vector<std::unique_ptr<Clock>> clocks_;
  std::vector<Listener> listeners_;
  std::vector<Conn> conns_;
  int stop_pipe_[2] = {-1, -1};    // readable once stopping
  int change_pipe_[2] = {-1, -1};  // listener set changed
  std::atomic<bool> stopping_{false};
  std::thread acceptor_;
};

}  // namespace kestrelon::clocksim
