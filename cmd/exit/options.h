// The command line of vorna-exit:
//   vorna-exit --listen HOST:PORT [--psk TEXT | --psk-file FILE]
//              [--ticket HEXTICKET=HEXKEY[:USERID] ...] [--ticket-secret FILE ...]
//              [--allow-private] [--forwarder-to HOST:PORT] [--log FILE] [--workers N]
//              [--verbose]
#pragma once

#include "internal/relay/udp_relay.h"
#include "internal/core/error.h"

#include <string>
#include <vector>

namespace vb::relay {

extern const char* const kUsage;

struct Options {
  net::AddrPort Listen;
  std::string PSK;
  std::vector<TicketKey> Tickets;
  // --ticket-secret files in order (the first seals, all open) and the keyring read from them.
  std::vector<std::string> TicketSecretFiles;
  std::optional<ticket::Keyring> TicketSecrets;
  bool AllowPrivate = false;
  std::optional<net::AddrPort> ForwardTo;
  std::string LogFile;
  int Workers = 0;
  bool Verbose = false;
  bool Help = false;
  // Indices into argv of values that hold secrets (to be scrubbed once parsed).
  std::vector<int> Secrets;
};

// argv[0] is the program name. Host names are resolved (IPv4).
core::Result<Options> ParseOptions(int argc, char** argv);

}  // namespace vb::relay
