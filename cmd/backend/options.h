// Command line of vorna-backend: the server's flags and the operator commands.
#pragma once

#include "internal/core/error.h"

#include <cstdint>
#include <string>
#include <vector>

namespace vb::backendcmd {

enum class Command { Serve, Help, UserList, UserAdd, UserDisable, UserEnable, Keygen };

struct Options {
  Command Cmd = Command::Serve;
  std::string Arg;  // EMAIL of the user commands, FILE of keygen
  std::string Listen = "127.0.0.1:8443";
  std::string TlsCert, TlsKey;
  bool BehindProxy = false;
  std::string DB = "vorna-backend.db";
  std::string Outbox;
  std::string Smtp, SmtpFrom = "Vorna Zever <noreply@localhost>";
  std::vector<std::string> TicketSecrets;
  int64_t TicketTTLSec = 6 * 3600;
  std::string Routes;
  int Devices = 1;
  size_t MaxConnections = 1024;
  std::string LogFile;
  bool Verbose = false;
  // Sign-in through Twitch: --oauth-twitch CLIENT_ID:SECRET; empty ID = not offered. The URLs
  // replace Twitch's own (a stand-in provider in tests); empty keeps Twitch's.
  std::string TwitchClientID, TwitchSecret;
  std::string TwitchAuthorizeURL, TwitchTokenURL, TwitchUserInfoURL;
  // How browsers reach the backend, without a trailing slash; empty: taken from each request.
  std::string PublicURL;
};

core::Result<Options> ParseOptions(const std::vector<std::string>& args);
// "90s", "15m", "6h", or plain seconds.
core::Result<int64_t> ParseSeconds(const std::string& s);

extern const char* const Usage;

}  // namespace vb::backendcmd
