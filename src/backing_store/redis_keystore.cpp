#include "backing_store/redis_keystore.h"

#include <arpa/inet.h>
#include <hiredis/hiredis.h>
#include <hiredis/hiredis_ssl.h>
#if __has_include(<hiredict/hiredict_ssl.h>)
// The compatibility header of the hiredict build only renames; the declarations
// live in its own header.
#include <hiredict/hiredict_ssl.h>
#endif
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <random>
#include <span>
#include <sstream>
#include <stdexcept>
#include <string_view>
#include <thread>

#include "backing_store/store_checks.h"
#include "foundation/logger.h"

namespace velquin_encrypted_index::internal::backing_store {

using velquin::CoreLogger;

namespace {

// How long a lease lasts unless renewed (tests may shorten it), and how long an
// exclusive waiter's intent keeps new shared holders out between two of its
// polls.
constexpr std::chrono::milliseconds kLeaseTtl{15000};
std::atomic<int64_t> lease_ttl_ms{kLeaseTtl.count()};
std::chrono::milliseconds LeaseTtl() { return std::chrono::milliseconds(lease_ttl_ms.load()); }
constexpr std::chrono::milliseconds kIntentTtl{5000};

// No command carries more than kKeysPerCommand keys, so no batch sends one
// unbounded command; reads go out as pipelined HMGETs of kKeysPerRead keys.
constexpr size_t kKeysPerCommand = 10000;
constexpr size_t kKeysPerRead = 1000;

// What a connection needs: the connection string's settings, kept so that a
// failed connection can be made again, and a lock's renewal can make its own.
struct ConnectionSettings {
  std::map<std::string, std::string> params;
  std::string host;
  int port = 0;
  int db = 0;
  struct timeval timeout = {5, 0};  // connect, TLS handshake and every command
};

struct ReplyDeleter {
  void operator()(redisReply* reply) const { freeReplyObject(reply); }
};
using Reply = std::unique_ptr<redisReply, ReplyDeleter>;

// The fields of keys[begin, end) back to back: like the byte-named hash, each is
// the 8 bytes of its number, least significant first.
std::string PackedFields(const std::vector<uint64_t>& keys, size_t begin, size_t end) {
  std::string fields;
  fields.reserve((end - begin) * 8);
  for (size_t i = begin; i < end; ++i) fields += LittleEndian8(keys[i]);
  return fields;
}

std::string_view AsView(const std::vector<uint8_t>& bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

std::vector<uint8_t> ReplyBytes(const redisReply* reply) {
  return std::vector<uint8_t>(reinterpret_cast<const uint8_t*>(reply->str),
                              reinterpret_cast<const uint8_t*>(reply->str) + reply->len);
}

std::string ReplyText(const redisReply* reply) {
  return reply->str != nullptr ? std::string(reply->str, reply->len) : std::string("null");
}

const char* ReplyTypeName(int type) {
  switch (type) {
    case REDIS_REPLY_STRING: return "STRING";
    case REDIS_REPLY_ARRAY: return "ARRAY";
    case REDIS_REPLY_INTEGER: return "INTEGER";
    case REDIS_REPLY_NIL: return "NIL";
    case REDIS_REPLY_STATUS: return "STATUS";
    case REDIS_REPLY_ERROR: return "ERROR";
    default: return "UNKNOWN";
  }
}

// Every argument goes out length-prefixed, so caller bytes never reach a format string.
Reply SendArgv(redisContext* context, const std::vector<std::string_view>& args) {
  std::vector<const char*> argv;
  std::vector<size_t> lengths;
  argv.reserve(args.size());
  lengths.reserve(args.size());
  for (std::string_view arg : args) {
    argv.push_back(arg.data());
    lengths.push_back(arg.size());
  }
  return Reply(static_cast<redisReply*>(
      redisCommandArgv(context, static_cast<int>(argv.size()), argv.data(), lengths.data())));
}

// Why a connection failed. A blocking socket that timed out reports EAGAIN.
std::string ConnectionProblem(const redisContext* context) {
  if (context->err == REDIS_ERR_TIMEOUT ||
      (context->err == REDIS_ERR_IO && std::strcmp(context->errstr, std::strerror(EAGAIN)) == 0)) {
    return "no reply within the timeout";
  }
  if (context->err == 0) return "no reply";
  return context->errstr;
}

// Runs one command. No reply, a broken connection or an error reply fail with
// failure_text and what went wrong.
Reply Run(redisContext* context, const std::vector<std::string_view>& args,
          const std::string& failure_text) {
  Reply reply = SendArgv(context, args);
  if (!reply || context->err != 0) Fail(failure_text + ": " + ConnectionProblem(context));
  if (reply->type == REDIS_REPLY_ERROR) Fail(failure_text + ": " + ReplyText(reply.get()));
  return reply;
}

// Reads the replies of `count` pipelined commands in order, handing each to
// `take(i, reply)`, which answers a failure text or an empty one. Every reply
// is read before a failure is raised, so the connection stays in step; the
// first failure is thrown. A reply that cannot be read fails with
// `failure_text` and what went wrong.
template <typename Take>
void DrainReplies(redisContext* redis, size_t count, const std::string& failure_text, Take&& take) {
  std::string failure;
  for (size_t i = 0; i < count; ++i) {
    void* raw = nullptr;
    if (redisGetReply(redis, &raw) != REDIS_OK || raw == nullptr) {
      Fail(failure_text + ": " + ConnectionProblem(redis));
    }
    Reply reply(static_cast<redisReply*>(raw));
    if (failure.empty()) failure = take(i, reply.get());
  }
  if (!failure.empty()) Fail(failure);
}

// Appends "<verb> <hash> <field>..." with the 8-byte fields of keys[begin,
// end), written out in the protocol directly: one copy of each field instead
// of a formatted argument per field.
void AppendFieldsCommand(redisContext* redis, std::string_view verb, std::string_view hash,
                         const std::vector<uint64_t>& keys, size_t begin, size_t end,
                         const char* failure_text) {
  std::string command;
  command.reserve(32 + verb.size() + hash.size() + (end - begin) * 14);
  const auto bulk = [&](std::string_view arg) {
    command += '$';
    command += std::to_string(arg.size());
    command += "\r\n";
    command += arg;
    command += "\r\n";
  };
  command += '*';
  command += std::to_string(2 + end - begin);
  command += "\r\n";
  bulk(verb);
  bulk(hash);
  for (size_t i = begin; i < end; ++i) {
    command += "$8\r\n";
    command += LittleEndian8(keys[i]);
    command += "\r\n";
  }
  if (redisAppendFormattedCommand(redis, command.data(), command.size()) != REDIS_OK) {
    Fail(failure_text);
  }
}

// Appends a command to the connection's output without waiting for it.
void AppendArgv(redisContext* redis, std::span<const char*> argv,
                std::span<const size_t> lengths, const char* failure_text) {
  if (redisAppendCommandArgv(redis, static_cast<int>(argv.size()), argv.data(), lengths.data()) !=
      REDIS_OK) {
    Fail(failure_text);
  }
}

int ToInt(const std::string& text, size_t* end) { return std::stoi(text, end, 10); }

void InitOpenSslOnce() {
  static std::once_flag once;
  std::call_once(once, [] { redisInitOpenSSL(); });
}

bool IsIpAddress(const std::string& host) {
  unsigned char buffer[sizeof(struct in6_addr)];
  return inet_pton(AF_INET, host.c_str(), buffer) == 1 ||
         inet_pton(AF_INET6, host.c_str(), buffer) == 1;
}

struct SslCtxDeleter {
  void operator()(SSL_CTX* ctx) const { SSL_CTX_free(ctx); }
};
struct SslDeleter {
  void operator()(SSL* ssl) const { SSL_free(ssl); }
};

[[noreturn]] void FailContext(redisSSLContextError error) {
  throw std::runtime_error(std::string("Failed to create Redis SSL context: ") +
                           redisSSLContextGetError(error));
}

// Starts TLS on a connected context. The server's chain is verified against the
// given CA file or directory, else the system's trust store, and its certificate
// must name the host (DNS name or IP address) we connected to.
void StartTls(redisContext* redis, const std::map<std::string, std::string>& params,
              const std::string& host) {
  auto param = [&](const char* key) -> const char* {
    auto it = params.find(key);
    return it == params.end() ? nullptr : it->second.c_str();
  };
  const char* ca_cert = param("ca_cert");
  const char* ca_path = param("ca_path");
  const char* cert = param("cert");
  const char* key = param("key");

  InitOpenSslOnce();
  std::unique_ptr<SSL_CTX, SslCtxDeleter> ctx(SSL_CTX_new(TLS_client_method()));
  if (!ctx) FailContext(REDIS_SSL_CTX_CREATE_FAILED);
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
  if (ca_cert != nullptr || ca_path != nullptr) {
    if (SSL_CTX_load_verify_locations(ctx.get(), ca_cert, ca_path) != 1) {
      FailContext(REDIS_SSL_CTX_CA_CERT_LOAD_FAILED);
    }
  } else if (SSL_CTX_set_default_verify_paths(ctx.get()) != 1) {
    FailContext(REDIS_SSL_CTX_CLIENT_DEFAULT_CERT_FAILED);
  }
  if ((cert == nullptr) != (key == nullptr)) FailContext(REDIS_SSL_CTX_CERT_KEY_REQUIRED);
  if (cert != nullptr) {
    if (SSL_CTX_use_certificate_chain_file(ctx.get(), cert) != 1) {
      FailContext(REDIS_SSL_CTX_CLIENT_CERT_LOAD_FAILED);
    }
    if (SSL_CTX_use_PrivateKey_file(ctx.get(), key, SSL_FILETYPE_PEM) != 1) {
      FailContext(REDIS_SSL_CTX_PRIVATE_KEY_LOAD_FAILED);
    }
  }

  std::unique_ptr<SSL, SslDeleter> ssl(SSL_new(ctx.get()));
  if (!ssl) FailContext(REDIS_SSL_CTX_CREATE_FAILED);
  bool named;
  if (IsIpAddress(host)) {
    named = X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl.get()), host.c_str()) == 1;
  } else {
    // Server name indication only for DNS names, never for address literals.
    named = SSL_set1_host(ssl.get(), host.c_str()) == 1 &&
            SSL_set_tlsext_host_name(ssl.get(), host.c_str()) == 1;
  }
  if (!named) FailContext(REDIS_SSL_CTX_CREATE_FAILED);

  // The timeout is already set on the socket: it bounds the handshake too, so a
  // server that does not speak TLS cannot leave us waiting for its hello.
  const bool started = redisInitiateSSL(redis, ssl.get()) == REDIS_OK;
  if (!started) {
    // The handshake's own reason (a refused certificate, say) is worth a line;
    // the context keeps no secret.
    CoreLogger()->error(std::string("Failed to initiate SSL connection to Redis: ") +
                        redis->errstr);
    throw std::runtime_error("Failed to initiate SSL connection to Redis");
  }
  ssl.release();  // the connection owns it now
}

ConnectionSettings ParseSettings(const velquin::DBConfig& config) {
  if (!config.connection_string_) {
    throw std::runtime_error("Redis connection string not provided");
  }
  ConnectionSettings settings;
  settings.params = RedisKeystore::ParseConnectionString(*config.connection_string_);
  const auto& params = settings.params;
  for (const char* required : {"host", "port", "db"}) {
    if (params.find(required) == params.end()) {
      throw std::runtime_error(std::string("Missing Redis key: '") + required + "'");
    }
  }
  settings.host = params.at("host");
  const std::string& db_text = params.at("db");
  try {
    size_t end = 0;
    settings.db = ToInt(db_text, &end);
    if (end != db_text.size()) throw std::runtime_error("Invalid Redis DB value: " + db_text);
  } catch (const std::invalid_argument&) {
    throw std::runtime_error("Invalid Redis DB value (not a number): " + db_text);
  } catch (const std::out_of_range&) {
    throw std::runtime_error("Invalid Redis DB value (out of range): " + db_text);
  }
  settings.port = ToInt(params.at("port"), nullptr);
  if (auto it = params.find("timeout"); it != params.end()) {
    // Seconds, fractions allowed; at most a day, so the microseconds fit.
    const std::string& text = it->second;
    double seconds = 0;
    size_t end = 0;
    try {
      seconds = std::stod(text, &end);
    } catch (const std::exception&) {
      end = 0;
    }
    if (end == 0 || end != text.size() || !(seconds > 0) || seconds > 86400) {
      throw std::runtime_error("Invalid Redis timeout value (seconds, more than 0): " + text);
    }
    const auto micros = static_cast<long long>(seconds * 1e6);
    settings.timeout = {static_cast<time_t>(micros / 1000000),
                        static_cast<suseconds_t>(micros % 1000000)};
  }
  return settings;
}

// A new connection: connected, TLS when asked for, the database selected and
// pinged. Throws the constructor's failures; nothing stays open then.
redisContext* Connect(const ConnectionSettings& settings) {
  redisContext* redis =
      redisConnectWithTimeout(settings.host.c_str(), settings.port, settings.timeout);
  if (redis == nullptr) {
    throw std::runtime_error("Failed to connect to Redis: Could not allocate redis context");
  }
  struct Release {
    redisContext* redis;
    ~Release() {
      if (redis != nullptr) redisFree(redis);
    }
  } release{redis};
  if (redis->err != 0) {
    throw std::runtime_error(std::string("Failed to connect to Redis: ") + redis->errstr);
  }
  // Every read and write from here on: a peer that stops answering fails the
  // command instead of hanging it.
  if (redisSetTimeout(redis, settings.timeout) != REDIS_OK) {
    throw std::runtime_error(std::string("Failed to connect to Redis: ") + redis->errstr);
  }

  auto ssl = settings.params.find("ssl");
  if (ssl != settings.params.end() && (ssl->second == "true" || ssl->second == "1")) {
    try {
      StartTls(redis, settings.params, settings.host);
    } catch (const std::exception& e) {
      throw std::runtime_error(std::string("SSL configuration failed: ") + e.what());
    }
  }

  const std::string db_arg = std::to_string(settings.db);
  Reply selected = SendArgv(redis, {"SELECT", db_arg});
  if (!selected || redis->err != 0) {
    throw std::runtime_error("Failed to select Redis database (db=" + db_arg + "): " +
                             (redis->err != 0 ? ConnectionProblem(redis) : "Unknown error"));
  }
  if (selected->type != REDIS_REPLY_STATUS || ReplyText(selected.get()) != "OK") {
    throw std::runtime_error("Failed to select Redis database: unexpected reply: " +
                             ReplyText(selected.get()));
  }

  Reply pong = SendArgv(redis, {"PING"});
  if (!pong || redis->err != 0) {
    CoreLogger()->critical("PING command failed");
    throw std::runtime_error("Connection verification failed: PING command failed");
  }
  if (pong->type == REDIS_REPLY_ERROR) {
    throw std::runtime_error("Connection verification failed: PING command failed: " +
                             ReplyText(pong.get()));
  }
  release.redis = nullptr;
  return redis;
}

}  // namespace

// The store's connection. A command that times out or breaks leaves hiredis's
// context failed for good, and a reply still in flight must never be read as
// the answer to a later command: so the next use makes a new connection.
struct RedisKeystore::Context {
  ConnectionSettings settings;
  redisContext* redis = nullptr;

  explicit Context(ConnectionSettings s) : settings(std::move(s)) {}
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;
  ~Context() {
    if (redis != nullptr) redisFree(redis);
  }
  // The connection, made again when the last one failed. Throws the
  // constructor's connection failures.
  redisContext* Ready() {
    if (redis != nullptr && redis->err == 0) {
      // Nothing is in flight between calls: a connection that closed while
      // idle (a restart) is made again before a command goes out on it.
      // Leases are the owner token's, not the connection's.
      if (!IdleSocketEnded(redis->fd)) return redis;
      CoreLogger()->warning("Reconnecting to Redis: the server closed the idle connection");
      redisFree(redis);
      redis = nullptr;
    }
    if (redis != nullptr) {
      CoreLogger()->warning(std::string("Reconnecting to Redis after: ") + redis->errstr);
      redisFree(redis);
      redis = nullptr;
    }
    redis = Connect(settings);
    return redis;
  }
};

namespace {

// Lock leases live in a sorted set per lock: members "s:<owner>" (shared
// holder), "x:<owner>" (exclusive holder) and "w:<owner>" (exclusive waiter),
// each scored with the server time in ms at which it lapses. Times are the
// server's, so clients' clocks play no part. The owner is the store object's
// token: its own members never conflict with its requests.
constexpr const char* kAcquireScript =
    "local key, mode, owner = KEYS[1], ARGV[1], ARGV[2]\n"
    "local ttl, intent_ttl = tonumber(ARGV[3]), tonumber(ARGV[4])\n"
    "local t = redis.call('TIME')\n"
    "local now = tonumber(t[1]) * 1000 + math.floor(tonumber(t[2]) / 1000)\n"
    "redis.call('ZREMRANGEBYSCORE', key, '-inf', now)\n"
    "for _, member in ipairs(redis.call('ZRANGE', key, 0, -1)) do\n"
    "  local kind = string.sub(member, 1, 1)\n"
    "  if string.sub(member, 3) ~= owner and (kind == 'x' or\n"
    "      (mode == 'x' and kind == 's') or (mode == 's' and kind == 'w')) then\n"
    "    if mode == 'x' then\n"
    "      redis.call('ZADD', key, now + intent_ttl, 'w:' .. owner)\n"
    "      if redis.call('PTTL', key) < ttl then redis.call('PEXPIRE', key, ttl) end\n"
    "    end\n"
    "    return 0\n"
    "  end\n"
    "end\n"
    "redis.call('ZREM', key, 'w:' .. owner)\n"
    "redis.call('ZADD', key, now + ttl, mode .. ':' .. owner)\n"
    "if redis.call('PTTL', key) < ttl then redis.call('PEXPIRE', key, ttl) end\n"
    "return 1";

// Extends a lease that is still there. A lapsed member that nobody purged yet
// may be extended: every grant purges first, so none was made against it, and
// a member that is there has been held without a break. The key's own
// lifetime is never shortened (a holder may run with another lifetime).
constexpr const char* kRenewScript =
    "if not redis.call('ZSCORE', KEYS[1], ARGV[1]) then return 0 end\n"
    "local t = redis.call('TIME')\n"
    "local now = tonumber(t[1]) * 1000 + math.floor(tonumber(t[2]) / 1000)\n"
    "local ttl = tonumber(ARGV[2])\n"
    "redis.call('ZADD', KEYS[1], now + ttl, ARGV[1])\n"
    "if redis.call('PTTL', KEYS[1]) < ttl then redis.call('PEXPIRE', KEYS[1], ttl) end\n"
    "return 1";

// A write of the hash KEYS[1] made only while every lease KEYS[i + 1] /
// ARGV[i + 2] (i up to ARGV[2]) is there, in one step: `ARGV[1] KEYS[1]
// <the rest of ARGV>` in commands of at most 1000 arguments. Answers -i for
// the first lease that is gone, 1 when written.
constexpr const char* kFencedWriteScript =
    "local verb, n = ARGV[1], tonumber(ARGV[2])\n"
    "for i = 1, n do\n"
    "  if not redis.call('ZSCORE', KEYS[i + 1], ARGV[i + 2]) then return -i end\n"
    "end\n"
    "for i = n + 3, #ARGV, 1000 do\n"
    "  redis.call(verb, KEYS[1], unpack(ARGV, i, math.min(i + 999, #ARGV)))\n"
    "end\n"
    "return 1";

std::string RandomToken() {
  std::random_device random;
  static const char* kHex = "0123456789abcdef";
  std::string token;
  for (int i = 0; i < 4; ++i) {
    const uint32_t word = random();
    for (int shift = 28; shift >= 0; shift -= 4) token += kHex[(word >> shift) & 0xf];
  }
  return token;
}

// Renews one lease every third of its lifetime, on a connection of its own made
// at the first renewal (most holds end before one is due), until stopped.
class Renewal {
 public:
  Renewal(ConnectionSettings settings, std::string key, std::string member,
          std::chrono::milliseconds ttl)
      : settings_(std::move(settings)),
        key_(std::move(key)),
        member_(std::move(member)),
        ttl_(ttl),
        thread_([this] { Renew(); }) {}
  Renewal(const Renewal&) = delete;
  Renewal& operator=(const Renewal&) = delete;
  // REQUIRES: the process that made it (the thread exists only there).
  ~Renewal() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stop_ = true;
    }
    wake_.notify_all();
    thread_.join();
  }
  bool Lost() const { return lost_.load(); }

 private:
  void Renew() {
    redisContext* redis = nullptr;
    const std::string ttl = std::to_string(ttl_.count());
    auto wait = ttl_ / 3;
    std::unique_lock<std::mutex> lock(mutex_);
    while (!wake_.wait_for(lock, wait, [this] { return stop_; })) {
      lock.unlock();
      wait = ttl_ / 3;
      try {
        if (redis != nullptr && redis->err != 0) {
          redisFree(redis);
          redis = nullptr;
        }
        if (redis == nullptr) redis = Connect(settings_);
        Reply reply = Run(redis, {"EVAL", kRenewScript, "1", key_, member_, ttl},
                          "Lock renewal failed");
        if (reply->type == REDIS_REPLY_INTEGER && reply->integer == 0) {
          // The holder's next check of the lock, or fenced write, fails.
          lost_ = true;
          CoreLogger()->error("A Redis lock lease lapsed before it was renewed: another holder "
                              "may have taken the lock");
          break;
        }
      } catch (const std::exception& e) {
        // Soon again: the lease still has two periods to live.
        CoreLogger()->warning(std::string("Redis lock renewal failed, retrying: ") + e.what());
        wait = std::min<std::chrono::milliseconds>(std::chrono::milliseconds(1000), ttl_ / 6);
      }
      lock.lock();
    }
    if (redis != nullptr) redisFree(redis);
  }

  const ConnectionSettings settings_;
  const std::string key_;
  const std::string member_;
  const std::chrono::milliseconds ttl_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stop_ = false;
  std::atomic<bool> lost_{false};
  std::thread thread_;  // last: starts once everything it uses exists
};

}  // namespace

// A held lease: renewed while held, given back over the store's connection at
// the end. Shared by the locks of one (lock id, mode) taken through one store.
// Once found lost it stays lost, even should the store take the lock again
// under the same member.
struct RedisKeystore::Lease {
  Lease(std::shared_ptr<Context> c, std::string k, std::string m, std::string what)
      : connection(std::move(c)), key(std::move(k)), member(std::move(m)), what(std::move(what)),
        owner(getpid()), ttl(LeaseTtl()),
        renewal(std::make_unique<Renewal>(connection->settings, key, member, ttl)) {}
  Lease(const Lease&) = delete;
  Lease& operator=(const Lease&) = delete;
  ~Lease() {
    if (getpid() != owner) {
      // A forked child: the renewal thread, and whatever its mutex and
      // condition variable hold, exist only in the parent. Joining or even
      // destroying them here could wait for good; the lease stays the parent's.
      static_cast<void>(renewal.release());
      return;
    }
    const bool was_lost = Lost();
    renewal.reset();
    // A lost lease's member, should it be there, is a later lease's.
    if (was_lost) return;
    try {
      Run(connection->Ready(), {"ZREM", key, member}, "Lock release failed");
    } catch (const std::exception& e) {
      // The lease lapses by itself within its lifetime.
      CoreLogger()->warning(e.what());
    }
  }
  bool Lost() const { return lost || (renewal != nullptr && renewal->Lost()); }
  [[noreturn]] void FailLost() {
    lost = true;
    FailLockLost(what + ": its lease lapsed");
  }
  // Asked on the server, which extends the lease when it is there.
  void CheckHeld() {
    if (Lost()) FailLost();
    Reply reply = Run(connection->Ready(),
                      {"EVAL", kRenewScript, "1", key, member, std::to_string(ttl.count())},
                      "Lock check failed");
    if (reply->type == REDIS_REPLY_INTEGER && reply->integer == 0) FailLost();
  }

  std::shared_ptr<Context> connection;
  const std::string key;
  const std::string member;
  const std::string what;  // "lock <id>, shared|exclusive"
  const pid_t owner;
  const std::chrono::milliseconds ttl;
  std::atomic<bool> lost{false};
  std::unique_ptr<Renewal> renewal;
};

namespace {

// A fenced script's answer -i: lease i - 1 was gone.
void FailOnLostLease(const redisReply* reply,
                     const std::vector<std::shared_ptr<RedisKeystore::Lease>>& leases) {
  if (reply->type == REDIS_REPLY_INTEGER && reply->integer < 0 &&
      static_cast<size_t>(-reply->integer) <= leases.size()) {
    leases[-reply->integer - 1]->FailLost();
  }
}

class RedisLock : public StoreLock {
 public:
  explicit RedisLock(std::shared_ptr<RedisKeystore::Lease> lease) : lease_(std::move(lease)) {}
  void CheckHeld() override { lease_->CheckHeld(); }

 private:
  std::shared_ptr<RedisKeystore::Lease> lease_;
};

}  // namespace

std::map<std::string, std::string> RedisKeystore::ParseConnectionString(const std::string& text) {
  std::map<std::string, std::string> params;
  size_t pos = 0;
  while (pos < text.size()) {
    const size_t colon = text.find(':', pos);
    if (colon == std::string::npos) break;  // trailing text without a colon
    std::string key = text.substr(pos, colon - pos);
    const size_t comma = text.find(',', colon + 1);
    if (comma == std::string::npos) {
      std::string value = text.substr(colon + 1);
      if (!value.empty()) params[key] = std::move(value);
      break;
    }
    params[key] = text.substr(colon + 1, comma - colon - 1);
    pos = comma + 1;
  }
  return params;
}

RedisKeystore::RedisKeystore(const velquin::DBConfig& config, const std::string& index_name,
                             const uint64_t& index_id, int role)
    : index_name_(index_name),
      hashed_index_name_(StoreIndexNumber(index_id, role)),
      role_(role) {
  table_name_ = config.table_name_.value();
  context_ = std::make_shared<Context>(ParseSettings(config));
  context_->redis = Connect(context_->settings);
  lock_owner_ = RandomToken();
}

RedisKeystore::~RedisKeystore() = default;

std::string RedisKeystore::Hash() const { return LittleEndian8(hashed_index_name_); }

void RedisKeystore::SetLeaseLifetimeForTesting(std::chrono::milliseconds lifetime) {
  lease_ttl_ms = lifetime.count();
}

std::vector<std::shared_ptr<RedisKeystore::Lease>> RedisKeystore::LiveLeases() {
  std::vector<std::shared_ptr<Lease>> live;
  for (auto it = leases_.begin(); it != leases_.end();) {
    std::shared_ptr<Lease> lease = it->second.lock();
    if (!lease) {
      it = leases_.erase(it);
      continue;
    }
    if (lease->Lost()) lease->FailLost();
    live.push_back(std::move(lease));
    ++it;
  }
  return live;
}

void RedisKeystore::FencedWrite(const std::vector<std::shared_ptr<Lease>>& leases,
                                std::string_view verb, const std::vector<std::string_view>& args) {
  const std::string key_count = std::to_string(1 + leases.size());
  const std::string lease_count = std::to_string(leases.size());
  const std::string hash = Hash();
  std::vector<std::string_view> command = {"EVAL", kFencedWriteScript, key_count, hash};
  command.reserve(6 + 2 * leases.size() + args.size());
  for (const auto& lease : leases) command.emplace_back(lease->key);
  command.push_back(verb);
  command.emplace_back(lease_count);
  for (const auto& lease : leases) command.emplace_back(lease->member);
  command.insert(command.end(), args.begin(), args.end());
  Reply reply = Run(context_->Ready(), command, std::string(verb) + " command failed");
  FailOnLostLease(reply.get(), leases);
}

void RedisKeystore::PipelinedWrites(const std::vector<uint64_t>& keys,
                                    const std::vector<const uint8_t*>& data,
                                    const std::vector<size_t>& sizes) {
  const std::vector<std::shared_ptr<Lease>> leases = LiveLeases();
  if (!leases.empty()) {
    // One fenced step per bounded group.
    for (size_t begin = 0; begin < keys.size(); begin += kKeysPerCommand) {
      const size_t end = std::min(keys.size(), begin + kKeysPerCommand);
      const std::string fields = PackedFields(keys, begin, end);
      std::vector<std::string_view> args;
      args.reserve(2 * (end - begin));
      for (size_t i = begin; i < end; ++i) {
        args.emplace_back(fields.data() + 8 * (i - begin), 8);
        args.emplace_back(reinterpret_cast<const char*>(data[i]), sizes[i]);
      }
      FencedWrite(leases, "HSET", args);
    }
    return;
  }
  redisContext* redis = context_->Ready();
  const std::string hash = Hash();
  // Appended in bounded groups: one wait per group, the output buffer never
  // holds more than one group.
  for (size_t begin = 0; begin < keys.size(); begin += kKeysPerCommand) {
    const size_t end = std::min(keys.size(), begin + kKeysPerCommand);
    for (size_t i = begin; i < end; ++i) {
      const std::string field = LittleEndian8(keys[i]);
      const char* argv[] = {"HSET", hash.data(), field.data(),
                            reinterpret_cast<const char*>(data[i])};
      const size_t lengths[] = {4, hash.size(), field.size(), sizes[i]};
      AppendArgv(redis, argv, lengths, "Failed to queue HSET command");
    }
    DrainReplies(redis, end - begin, "HSET command failed in batch execution",
                 [](size_t, const redisReply* reply) {
                   return reply->type == REDIS_REPLY_ERROR
                              ? "HSET command failed in batch execution: " + ReplyText(reply)
                              : std::string();
                 });
  }
}

void RedisKeystore::BatchPushItems(const std::vector<uint64_t>& keys,
                                   const DenseMatrix<uint8_t>& values) {
  const size_t n = keys.size();
  CoreLogger()->info("Pushing " + std::to_string(n) + " items to Redis");
  RefuseEmptyBatch(keys);
  RefuseCountMismatch(n, values.rows);
  // This store's line gives the totals without parentheses.
  if (values.rows * values.cols != values.rows * value_size_) {
    Refuse("Amount of data " + std::to_string(values.rows * values.cols) +
               " must be divisible by the size of each value " + std::to_string(value_size_ * n),
           "Amount of data must be divisible by the size of each value");
  }
  std::vector<const uint8_t*> data(n);
  std::vector<size_t> sizes(n, values.cols);
  for (size_t i = 0; i < n; ++i) data[i] = values.row(i);
  PipelinedWrites(keys, data, sizes);
  CoreLogger()->info("Items successfully pushed to Redis");
}

void RedisKeystore::BatchPushVariable(const std::vector<uint64_t>& keys,
                                      const std::vector<std::vector<uint8_t>>& values) {
  const size_t n = keys.size();
  CoreLogger()->info("Pushing variable " + std::to_string(n) + " items to Redis");
  RefuseEmptyBatch(keys);
  RefuseCountMismatch(n, values.size());
  std::vector<uint64_t> written_keys;
  std::vector<const uint8_t*> data;
  std::vector<size_t> sizes;
  for (size_t i = 0; i < n; ++i) {
    if (values[i].empty()) continue;
    written_keys.push_back(keys[i]);
    data.push_back(values[i].data());
    sizes.push_back(values[i].size());
  }
  PipelinedWrites(written_keys, data, sizes);
  CoreLogger()->info("Items successfully pushed to Redis");
}

void RedisKeystore::PushItem(const uint64_t& key, const std::vector<uint8_t>& value) {
  CoreLogger()->info("Pushing item to Redis");
  Run(context_->Ready(),
      {"HSET", Hash(), LittleEndian8(key), AsView(value)},
      "HSET command failed");
  CoreLogger()->info("Item successfully pushed to Redis");
}

bool RedisKeystore::PushMap(const uint64_t& map_key, const std::vector<uint8_t>& map,
                            const uint64_t& version_key, const uint64_t& expected_version) {
  static constexpr std::string_view kScript =
      "local hash = KEYS[1];\n"
      "local map_key = KEYS[2];\n"
      "local version_key = KEYS[3];\n"
      "local map_value = ARGV[1];\n"
      "local expected_version_str = ARGV[2];\n"
      "local new_version_str = ARGV[3];\n"
      "\n"
      "-- Get current version from Redis (as string)\n"
      "local current_version_str = redis.call('HGET', hash, version_key);\n"
      "\n"
      "-- Handle nil case (no version exists yet)\n"
      "if not current_version_str then\n"
      "   -- If expected version is 0, we can proceed\n"
      "   if expected_version_str == '0' then\n"
      "       -- Set the map and version\n"
      "       redis.call('HSET', hash, map_key, map_value);\n"
      "       redis.call('HSET', hash, version_key, new_version_str);\n"
      "       return 1;\n"
      "   else\n"
      "       -- Expected non-zero version for non-existent key\n"
      "       return 0;\n"
      "   end\n"
      "end\n"
      "\n"
      "-- Compare string versions directly\n"
      "if current_version_str == expected_version_str then\n"
      "   -- Set the map and version\n"
      "   redis.call('HSET', hash, map_key, map_value);\n"
      "   redis.call('HSET', hash, version_key, new_version_str);\n"
      "   return 1;\n"
      "else\n"
      "   -- Version mismatch\n"
      "   return 0;\n"
      "end";

  CoreLogger()->info("Pushing map and version to Redis. Expected version: " +
                     std::to_string(expected_version));
  const std::string hash = std::to_string(hashed_index_name_);
  const std::string map_field = std::to_string(map_key);
  const std::string version_field = std::to_string(version_key);
  const std::string expected = std::to_string(expected_version);
  const std::string next = std::to_string(expected_version + 1);
  // With locks alive, the compare-and-set is made only while their leases are
  // there: the leases follow as KEYS[4...] and ARGV[4...], and a lost one
  // answers -i.
  const std::vector<std::shared_ptr<Lease>> leases = LiveLeases();
  const std::string fenced_script =
      leases.empty() ? std::string()
                     : "for i = 4, #KEYS do\n"
                       "  if not redis.call('ZSCORE', KEYS[i], ARGV[i]) then return 3 - i end\n"
                       "end\n" + std::string(kScript);
  const std::string key_count = std::to_string(3 + leases.size());
  std::vector<std::string_view> command = {
      "EVAL", leases.empty() ? kScript : std::string_view(fenced_script), key_count, hash,
      map_field, version_field};
  for (const auto& lease : leases) command.emplace_back(lease->key);
  command.insert(command.end(), {AsView(map), expected, next});
  for (const auto& lease : leases) command.emplace_back(lease->member);
  redisContext* redis = context_->Ready();
  Reply reply = SendArgv(redis, command);
  if (!reply || redis->err != 0) Fail("EVAL command failed: " + ConnectionProblem(redis));
  FailOnLostLease(reply.get(), leases);

  std::string type_line = std::string("Redis reply type: ") + ReplyTypeName(reply->type);
  if (reply->type == REDIS_REPLY_INTEGER) type_line += ", value: " + std::to_string(reply->integer);
  CoreLogger()->info(type_line);

  bool stored = false;
  switch (reply->type) {
    case REDIS_REPLY_INTEGER:
      stored = reply->integer == 1;
      break;
    case REDIS_REPLY_STRING: {
      const std::string text = ReplyText(reply.get());
      CoreLogger()->info("String reply: " + text);
      stored = text == "1" || text == "true" || text == "success";
      break;
    }
    case REDIS_REPLY_NIL:
      CoreLogger()->warning("Redis returned NIL");
      break;
    case REDIS_REPLY_ERROR: {
      // The server refused the script (out of memory, read-only replica...): a
      // failure, not a lost race.
      const std::string text = ReplyText(reply.get());
      CoreLogger()->error("Redis error: " + text);
      throw std::runtime_error("EVAL command failed: " + text);
    }
    default:
      break;
  }
  if (stored) {
    CoreLogger()->info("Map and version successfully pushed to Redis. New version: " + next);
  } else {
    CoreLogger()->warning("Version check failed, update aborted");
  }
  CoreLogger()->info(std::string("Map stored successfully: ") + (stored ? "1" : "0"));
  return stored;
}

void RedisKeystore::BatchDeleteItems(const std::vector<uint64_t>& keys) {
  CoreLogger()->info("Deleting " + std::to_string(keys.size()) + " items from Redis");
  if (keys.empty()) {
    CoreLogger()->warning("No keys provided for batch deletion");
    return;
  }
  const std::string hash = Hash();
  const std::vector<std::shared_ptr<Lease>> leases = LiveLeases();
  for (size_t begin = 0; begin < keys.size(); begin += kKeysPerCommand) {
    const size_t end = std::min(keys.size(), begin + kKeysPerCommand);
    const std::string fields = PackedFields(keys, begin, end);
    std::vector<std::string_view> args;
    args.reserve(2 + end - begin);
    for (size_t i = 0; i < end - begin; ++i) args.emplace_back(fields.data() + 8 * i, 8);
    if (!leases.empty()) {
      FencedWrite(leases, "HDEL", args);
      continue;
    }
    args.insert(args.begin(), {"HDEL", hash});
    Run(context_->Ready(), args, "HDEL command failed");
  }
  CoreLogger()->info("Items successfully deleted from Redis");
}

void RedisKeystore::DeleteItem(const uint64_t& key) {
  CoreLogger()->info("Deleting item from Redis");
  Run(context_->Ready(), {"HDEL", Hash(), LittleEndian8(key)},
      "HDEL command failed");
  CoreLogger()->info("Item successfully deleted from Redis");
}

std::vector<uint8_t> RedisKeystore::GetItem(const uint64_t& key) {
  CoreLogger()->info("Getting item from Redis");
  Reply reply =
      Run(context_->Ready(), {"HGET", Hash(), LittleEndian8(key)},
          "HGET command failed");
  std::vector<uint8_t> value;
  if (reply->type == REDIS_REPLY_STRING) value = ReplyBytes(reply.get());
  CoreLogger()->info("Item successfully retrieved from Redis");
  return value;
}

std::pair<std::vector<uint8_t>, uint64_t> RedisKeystore::GetMap(const uint64_t& map_key,
                                                                const uint64_t& version_key) {
  CoreLogger()->info("Getting map and version from Redis");
  Reply reply = Run(context_->Ready(),
                    {"HMGET", std::to_string(hashed_index_name_), std::to_string(map_key),
                     std::to_string(version_key)},
                    "HMGET command failed");
  if (reply->type != REDIS_REPLY_ARRAY || reply->elements != 2) {
    Fail("HMGET command failed: unexpected reply of type " +
         std::string(ReplyTypeName(reply->type)));
  }
  std::vector<uint8_t> map;
  const redisReply* map_reply = reply->element[0];
  if (map_reply->type == REDIS_REPLY_STRING) map = ReplyBytes(map_reply);
  uint64_t version = 0;
  const redisReply* version_reply = reply->element[1];
  if (version_reply->type == REDIS_REPLY_STRING) {
    CoreLogger()->info("Version reply type: " + std::to_string(version_reply->type));
    try {
      version = std::stoull(ReplyText(version_reply), nullptr, 10);
      CoreLogger()->info("Retrieved version: " + std::to_string(version));
    } catch (const std::exception& e) {
      CoreLogger()->warning(std::string("Failed to parse version: ") + e.what());
      version = 0;
    }
  } else {
    CoreLogger()->info("Version reply is not a string or is null");
  }
  return {std::move(map), version};
}

namespace {

// The values of pipelined HMGET replies of kKeysPerRead keys each, parsed
// straight into one buffer: the reader hands each value over once, with no
// reply object per value. Failures are found as the replies come, in order,
// and the first is kept.
struct FlatValues {
  FlatValues(const std::vector<uint64_t>& k, bool fixed, uint64_t width)
      : keys(&k), fixed_width(fixed), width(width) {}

  std::span<const uint8_t> Value(size_t i) const {
    return lengths[i] < 0 ? std::span<const uint8_t>()
                          : std::span<const uint8_t>(bytes.data() + offsets[i], lengths[i]);
  }
  // The number of keys the reply being read was asked for.
  size_t Asked() const {
    const size_t first = (replies - 1) * kKeysPerRead;
    return std::min(keys->size(), first + kKeysPerRead) - first;
  }
  void Refuse(std::string text) {
    if (failure.empty()) failure = std::move(text);
  }

  const std::vector<uint64_t>* keys;  // while the replies are read
  const bool fixed_width;
  const uint64_t width;            // of every value when fixed_width
  std::vector<uint8_t> bytes;      // every value back to back
  std::vector<uint64_t> offsets;   // per key, where its value starts
  std::vector<int64_t> lengths;    // per key; -1 when absent
  size_t replies = 0;
  std::string failure;
};

FlatValues& FlatOf(const redisReadTask* task) { return *static_cast<FlatValues*>(task->privdata); }

// A whole reply that is no array: an error, or no values at all.
void* FlatNotAnArray(const redisReadTask* task, std::string_view error) {
  FlatValues& flat = FlatOf(task);
  ++flat.replies;
  flat.Refuse(task->type == REDIS_REPLY_ERROR
                  ? "HMGET command failed: " + std::string(error)
                  : "HMGET command failed: 0 replies for " + std::to_string(flat.Asked()) +
                        " keys");
  return &flat;
}

// Adds a key's value (nullptr: absent, or a value of another type).
void* FlatValue(const redisReadTask* task, const char* text, size_t length) {
  FlatValues& flat = FlatOf(task);
  if (task->parent->parent != nullptr) return &flat;  // inside a refused element
  const size_t key = flat.lengths.size();
  if (task->type != REDIS_REPLY_STRING && task->type != REDIS_REPLY_NIL) {
    flat.Refuse("HMGET command failed: unexpected element of type " +
                std::string(ReplyTypeName(task->type)));
  } else if (text != nullptr && flat.fixed_width && length != flat.width &&
             key < flat.keys->size()) {
    flat.Refuse("Key " + std::to_string((*flat.keys)[key]) + " has unexpected value size: " +
                std::to_string(length) + " (expected " + std::to_string(flat.width) + ")");
  }
  flat.offsets.push_back(flat.bytes.size());
  if (text == nullptr) {
    flat.lengths.push_back(-1);
  } else {
    flat.lengths.push_back(static_cast<int64_t>(length));
    flat.bytes.insert(flat.bytes.end(), text, text + length);
  }
  return &flat;
}

// The reader's functions must not throw: a failure to allocate fails the read
// as out of memory.
template <typename Make>
void* Guarded(Make&& make) noexcept {
  try {
    return make();
  } catch (...) {
    return nullptr;
  }
}

void* FlatString(const redisReadTask* task, char* text, size_t length) {
  return Guarded([&] {
    if (task->parent == nullptr) return FlatNotAnArray(task, {text, length});
    return task->type == REDIS_REPLY_STRING ? FlatValue(task, text, length)
                                            : FlatValue(task, nullptr, 0);
  });
}

void* FlatArray(const redisReadTask* task, size_t elements) {
  return Guarded([&] {
    if (task->parent != nullptr) return FlatValue(task, nullptr, 0);
    FlatValues& flat = FlatOf(task);
    ++flat.replies;
    if (elements != flat.Asked()) {
      flat.Refuse("HMGET command failed: " + std::to_string(elements) + " replies for " +
                  std::to_string(flat.Asked()) + " keys");
    }
    return static_cast<void*>(&flat);
  });
}

void* FlatOther(const redisReadTask* task) {
  return Guarded([&] {
    return task->parent == nullptr ? FlatNotAnArray(task, {}) : FlatValue(task, nullptr, 0);
  });
}

void* FlatNil(const redisReadTask* task) { return FlatOther(task); }
void* FlatInteger(const redisReadTask* task, long long) { return FlatOther(task); }
void* FlatDouble(const redisReadTask* task, double, char*, size_t) { return FlatOther(task); }
void* FlatBool(const redisReadTask* task, int) { return FlatOther(task); }
void FlatFree(void*) {}

redisReplyObjectFunctions kFlatFunctions = {FlatString, FlatArray, FlatInteger, FlatDouble,
                                            FlatNil,    FlatBool,  FlatFree};

// While it lives the connection's reader parses into `flat`; then it makes
// reply objects again. A read that broke off leaves no half reply behind for
// the other functions to free.
class FlatReading {
 public:
  FlatReading(redisContext* redis, FlatValues& flat)
      : reader_(redis->reader), functions_(reader_->fn), privdata_(reader_->privdata) {
    reader_->fn = &kFlatFunctions;
    reader_->privdata = &flat;
  }
  FlatReading(const FlatReading&) = delete;
  FlatReading& operator=(const FlatReading&) = delete;
  ~FlatReading() {
    reader_->reply = nullptr;
    reader_->fn = functions_;
    reader_->privdata = privdata_;
  }

 private:
  redisReader* reader_;
  redisReplyObjectFunctions* functions_;
  void* privdata_;
};

// The values of keys in the byte-named hash, read by pipelined HMGETs and
// checked: one string (of value_size bytes when `fixed_width`) or nil per key.
std::unique_ptr<FlatValues> ReadValues(redisContext* redis, const std::string& hash,
                                       const std::vector<uint64_t>& keys, bool fixed_width,
                                       uint64_t value_size) {
  auto flat = std::make_unique<FlatValues>(keys, fixed_width, value_size);
  flat->offsets.reserve(keys.size());
  flat->lengths.reserve(keys.size());
  if (fixed_width) flat->bytes.reserve(keys.size() * value_size);
  // Bounded HMGETs, pipelined a group at a time: the server streams the replies
  // of small commands instead of building one huge reply.
  for (size_t group = 0; group < keys.size(); group += kKeysPerCommand) {
    const size_t group_end = std::min(keys.size(), group + kKeysPerCommand);
    for (size_t begin = group; begin < group_end; begin += kKeysPerRead) {
      AppendFieldsCommand(redis, "HMGET", hash, keys, begin, std::min(group_end, begin + kKeysPerRead),
                          "HMGET command failed");
    }
    const size_t commands = (group_end - group + kKeysPerRead - 1) / kKeysPerRead;
    // Every reply is read before a failure is raised, so the connection stays in step.
    const FlatReading reading(redis, *flat);
    for (size_t command = 0; command < commands; ++command) {
      void* reply = nullptr;
      if (redisGetReply(redis, &reply) != REDIS_OK || reply == nullptr) {
        Fail("HMGET command failed: " + ConnectionProblem(redis));
      }
    }
    if (!flat->failure.empty()) Fail(flat->failure);
  }
  flat->keys = nullptr;
  return flat;
}

}  // namespace

DenseMatrix<uint8_t> RedisKeystore::BatchGetItems(const std::vector<uint64_t>& keys) {
  if (NothingToGet(keys, "Redis")) return {};
  const auto flat = ReadValues(context_->Ready(), Hash(), keys, true, value_size_);
  std::vector<uint8_t> data(keys.size() * value_size_, 0);
  for (size_t i = 0; i < keys.size(); ++i) {
    const std::span<const uint8_t> value = flat->Value(i);
    if (!value.empty()) std::memcpy(data.data() + i * value_size_, value.data(), value_size_);
  }
  DenseMatrix<uint8_t> matrix(std::move(data), value_size_);
  CoreLogger()->info("Items successfully retrieved from Redis");
  return matrix;
}

std::vector<std::vector<uint8_t>> RedisKeystore::BatchGetVariable(
    const std::vector<uint64_t>& keys) {
  CoreLogger()->info("Getting " + std::to_string(keys.size()) + " items from Redis");
  if (keys.empty()) return {};
  const auto flat = ReadValues(context_->Ready(), Hash(), keys, false, value_size_);
  std::vector<std::vector<uint8_t>> values(keys.size());
  for (size_t i = 0; i < keys.size(); ++i) {
    const std::span<const uint8_t> value = flat->Value(i);
    values[i].assign(value.begin(), value.end());
  }
  CoreLogger()->info("Items successfully retrieved from Redis");
  return values;
}

ValueViews RedisKeystore::BatchViewVariable(const std::vector<uint64_t>& keys) {
  CoreLogger()->info("Getting " + std::to_string(keys.size()) + " items from Redis");
  ValueViews views;
  if (keys.empty()) return views;
  // The values stay in the one buffer they were parsed into, lent as they are.
  std::shared_ptr<FlatValues> flat = ReadValues(context_->Ready(), Hash(), keys, false, value_size_);
  views.values.resize(keys.size());
  for (size_t i = 0; i < keys.size(); ++i) views.values[i] = flat->Value(i);
  views.storage = std::move(flat);
  CoreLogger()->info("Items successfully retrieved from Redis");
  return views;
}

void RedisKeystore::PushConfigItem(const std::string& name, const std::vector<uint8_t>& value) {
  redisContext* redis = context_->Ready();
  Reply reply = SendArgv(redis, {"HSET", table_name_, name, AsView(value)});
  if (!reply || redis->err != 0) {
    CoreLogger()->critical("Redis HSET error: connection failure.");
    throw std::runtime_error("Redis set_item error: connection failure.");
  }
  if (reply->type == REDIS_REPLY_ERROR) Fail("Redis HSET error: " + ReplyText(reply.get()));
}

std::vector<uint8_t> RedisKeystore::LoadConfigItem(const std::string& name) {
  redisContext* redis = context_->Ready();
  Reply reply = SendArgv(redis, {"HGET", table_name_, name});
  if (!reply || redis->err != 0) {
    CoreLogger()->critical("Redis HGET error: connection failure.");
    throw std::runtime_error("Redis get_item error: connection failure.");
  }
  if (reply->type == REDIS_REPLY_ERROR) Fail("Redis HGET error: " + ReplyText(reply.get()));
  if (reply->type == REDIS_REPLY_NIL) FailMissingRecord(name, "Redis");
  if (reply->type == REDIS_REPLY_STRING) return ReplyBytes(reply.get());
  return {};
}

bool RedisKeystore::PushConfigItemIfAbsent(const std::string& name,
                                           const std::vector<uint8_t>& value) {
  redisContext* redis = context_->Ready();
  Reply reply = SendArgv(redis, {"HSETNX", table_name_, name, AsView(value)});
  if (!reply || redis->err != 0) {
    CoreLogger()->critical("Redis HSETNX error: connection failure.");
    throw std::runtime_error("Redis set_item error: connection failure.");
  }
  if (reply->type == REDIS_REPLY_ERROR) Fail("Redis HSETNX error: " + ReplyText(reply.get()));
  return reply->type == REDIS_REPLY_INTEGER && reply->integer == 1;
}

std::unique_ptr<StoreLock> RedisKeystore::AcquireLock(uint32_t lock_id, LockMode mode,
                                                      std::chrono::milliseconds wait) {
  const std::pair<uint32_t, bool> slot{lock_id, mode == LockMode::kExclusive};
  if (auto it = leases_.find(slot); it != leases_.end()) {
    // Already held through this store: one holder, as on one PostgreSQL session.
    if (auto lease = it->second.lock(); lease && !lease->Lost()) {
      return std::make_unique<RedisLock>(std::move(lease));
    }
    leases_.erase(it);
  }
  // Its own key, apart from the index's hashes, so no count or listing sees it.
  std::ostringstream key;
  key << "velquin:lock:" << std::hex << hashed_index_name_ << std::dec << ':' << lock_id;
  const std::string kind = mode == LockMode::kShared ? "s" : "x";
  const std::string ttl = std::to_string(LeaseTtl().count());
  const std::string intent_ttl = std::to_string(kIntentTtl.count());
  const auto deadline = std::chrono::steady_clock::now() + wait;
  for (;;) {
    Reply reply = Run(context_->Ready(),
                      {"EVAL", kAcquireScript, "1", key.str(), kind, lock_owner_, ttl, intent_ttl},
                      "Lock EVAL failed");
    if (reply->type == REDIS_REPLY_INTEGER && reply->integer == 1) break;
    if (std::chrono::steady_clock::now() >= deadline) {
      if (mode == LockMode::kExclusive) {
        // Let shared holders in at once rather than when the intent lapses.
        try {
          Run(context_->Ready(), {"ZREM", key.str(), "w:" + lock_owner_}, "Lock ZREM failed");
        } catch (const std::exception&) {
        }
      }
      FailLockTimeout(wait, lock_id, mode);
    }
    PauseBeforeRetry(deadline);
  }
  std::shared_ptr<Lease> lease;
  try {
    lease = std::make_shared<Lease>(
        context_, key.str(), kind + ":" + lock_owner_,
        "lock " + std::to_string(lock_id) + ", " + (mode == LockMode::kShared ? "shared" : "exclusive"));
  } catch (...) {
    // No renewal thread: give the lease back rather than hold it unrenewed.
    try {
      Run(context_->Ready(), {"ZREM", key.str(), kind + ":" + lock_owner_}, "Lock ZREM failed");
    } catch (const std::exception&) {
    }
    throw;
  }
  leases_[slot] = lease;
  return std::make_unique<RedisLock>(std::move(lease));
}

void RedisKeystore::CheckLocksHeld() {
  for (const auto& lease : LiveLeases()) lease->CheckHeld();
}

bool RedisKeystore::ConfigItemExists(const std::string& name) {
  redisContext* redis = context_->Ready();
  Reply reply = SendArgv(redis, {"HEXISTS", table_name_, name});
  if (!reply || redis->err != 0) Fail("Redis HEXISTS error: connection failure.");
  if (reply->type == REDIS_REPLY_ERROR) Fail("Redis HEXISTS error: " + ReplyText(reply.get()));
  return reply->type == REDIS_REPLY_INTEGER && reply->integer == 1;
}

void RedisKeystore::DeleteIndex() {
  CoreLogger()->info("Deleting index from Redis");
  redisContext* redis = context_->Ready();
  if (role_ == CONFIG) {
    Reply reply =
        Run(redis, {"HDEL", table_name_, index_name_ + ".vei", index_name_ + ".vvs"},
            "DEL command failed");
    if (reply->type == REDIS_REPLY_INTEGER && reply->integer == 0) {
      CoreLogger()->warning("No table found with name " + table_name_ + " to delete.");
    }
  } else {
    const std::string decimal = std::to_string(hashed_index_name_);
    for (const std::string& hash : {Hash(), decimal}) {
      Reply reply = Run(redis, {"DEL", hash}, "DEL command failed");
      if (reply->type == REDIS_REPLY_INTEGER && reply->integer == 0) {
        CoreLogger()->warning("No index found with name " + decimal + " to delete.");
      }
    }
  }
  CoreLogger()->info("Index successfully deleted from Redis");
}

uint64_t RedisKeystore::GetNumItems() {
  Reply reply =
      Run(context_->Ready(), {"HLEN", Hash()}, "HLEN command failed");
  if (reply->type == REDIS_REPLY_INTEGER) return static_cast<uint64_t>(reply->integer);
  return 0;
}

std::vector<uint64_t> RedisKeystore::GetAllKeys() {
  CoreLogger()->info("Getting all keys from Redis");
  Reply reply = Run(context_->Ready(), {"HKEYS", Hash()},
                    "HKEYS command failed");
  std::vector<uint64_t> keys;
  if (reply->type == REDIS_REPLY_ARRAY) {
    keys.reserve(reply->elements);
    for (size_t i = 0; i < reply->elements; ++i) {
      const redisReply* element = reply->element[i];
      if (element->type == REDIS_REPLY_STRING && element->len == 8) {
        keys.push_back(FromLittleEndian8(element->str));
      }
    }
  }
  CoreLogger()->info("Retrieved " + std::to_string(keys.size()) + " keys from Redis");
  return keys;
}

void RedisKeystore::SetValueSize(const uint64_t& size) { value_size_ = size; }

}  // namespace velquin_encrypted_index::internal::backing_store
