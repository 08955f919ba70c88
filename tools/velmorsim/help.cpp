/*
 * Holds the --help text as one raw string literal and returns it; main prints it with fputs when
 * the parsed command line asks for help, then exits with status 0. The text describes ports,
 * topology, device models, ring and rings files and the control commands, so it must be kept in
 * step by hand with the code that implements them. Several of its numbers also appear in the shown
 * code: the 11 bits per character in Line's pacing, KB's type 1 and empty-slot status 8, and Q's
 * type 43, status bit 128 and remote_control_time default of 5.
 */
#include "velmorsim/config.h"

namespace velmor::sim {

// Builds a new std::string from the literal on each call, so the caller owns the result. Nothing
// here reads the parsed configuration, so the text cannot show values given on the command line.
std::string HelpText() {
  // A raw string keeps the quotes of the JSON examples as written, but a closing parenthesis
  // followed by a double quote ends it, so the text must never contain that pair unless the
  // literal is given a custom delimiter such as R"x(...)x". The text starts right after the
  // opening parenthesis and ends with a newline before the closing one, so the output ends in a
  // newline even though fputs adds none. Indentation is kept verbatim, which holds the column
  // layout of the option and command tables.
  return R"(velmorsim - a converter with a ring of simulated detectors

Plays the device side of the ring protocol so that the service (or anything
else that speaks it) can run without hardware: one converter and its ring,
or many of them (--rings) in one process on one thread. Once every port
accepts connections it prints the ready line on standard output, one JSON
object with every ring's actual port addresses and the control address:
  {"velmorsim":"ready","rings":[{"name":"0","ports":[{"kind":"tcp-server",
   "addr":"127.0.0.1:40123"}]}],"control":"127.0.0.1:40124"}
(a ring's "web" too when it has one). It exits with status 0 on SIGTERM or
SIGINT.

USAGE
  velmorsim PORT [PORT] [--device DEVICE]... [OPTIONS]
  velmorsim --ring FILE [PORT [PORT]] [--device DEVICE]... [OPTIONS]
  velmorsim --rings FILE [--control HOST:PORT] [--verbose]

The simplest ring, one TRX port with two devices:
  velmorsim --tcp-server 127.0.0.1:4001 --device 5:generic --device 7:generic

PORTS (one or two; the first given is port 0, the second port 1)
  --tcp-server HOST:PORT  listen there; for a "tcp-server" circle of the
                          service, which connects. One connection per port:
                          a new connection replaces the old one.
  --tcp-client HOST:PORT  connect to the service's "tcp-client" circle
                          listening there; reconnect every 0.5 s after a drop
                          or a refused connection.
  --udp HOST:PORT[,peer=PEERHOST]
                          bind HOST:PORT and answer in datagrams of at most
                          16 bytes (see --udp-chunk), sent to the service's
                          listening port, which has the same number PORT, on
                          PEERHOST (default: the host the service's last
                          datagram to either port came from, 127.0.0.1
                          before any).
  --serial PATH           make a pseudo-terminal and a symbolic link PATH to
                          its slave; give PATH to a "com-port" circle. The
                          link is removed on exit. Line settings do not apply
                          to a pty (use --baud to pace the output).

  UDP on one machine: a "udp" circle listens on the port number of the
  converter address on all interfaces, so velmorsim cannot bind that same
  address. Give the circle the converter address 127.0.0.2:PORT and run
  velmorsim with --udp 127.0.0.2:PORT: velmorsim sets SO_REUSEADDR and
  SO_REUSEPORT, and the kernel hands datagrams sent to 127.0.0.2:PORT to the
  socket bound to exactly that address (velmorsim), and those sent to
  127.0.0.1:PORT to the service's socket bound to all interfaces.
  The service's listening socket must set SO_REUSEADDR (or SO_REUSEPORT)
  too, or whichever of the two binds second fails with "address in use";
  it does so only with VELMOR_UDP_SHARED_PORTS=1 in its environment. Then
  either may start first.

TOPOLOGY
  One port: a bus. Every device hears each request and answers on that port;
  nothing else comes back.
  Two ports: a ring. Devices sit at positions 1..N in the order given; port 0
  is wired next to position 1, port 1 next to position N. A frame written to
  one port passes every device and leaves on the other port: so with the
  service's ports as TX and RX, the RX port receives the request's "$" echo,
  then the addressed device's reply, and the ring check frame "%_cbc" comes
  round. The addressed device also answers back towards the port the request
  came from, so with both ports used as TRX (the service's split mode) each
  port reaches the devices on its side.
  A cut between positions K and K+1 (--cut K; 0 is next to port 0, N next to
  port 1) stops everything crossing it: no echo, no ring check and no reply
  reach the other port, so a ring check fails and in ring mode nothing
  arrives on the RX port; in split mode port 0 still reaches positions 1..K
  and port 1 positions K+1..N.

DEVICES
  --device ADDR:MODEL[:KEY=VALUE]...   (also separated by commas)
    ADDR   0..255, decimal or 0x..
    MODEL  generic, KB, S1, S2, S3, S4, T1, T2, Q
    KEYS   type=N          identification type code (generic: 21)
           status=A/B/..   status byte per port
           fw=MAJOR.MINOR  firmware version, e.g. fw=5.5
           latency=DUR     this device's reply latency, e.g. 20ms
           fail=N          answer "?" to the next N requests
           silent          repeat frames but never answer
           channel_config=N  the channel configuration byte
           NAME=V or NAME=A/B/C/D  any parameter of the model (see below)
  Each device answers every command of its model with the model's encodings
  and "?" to commands its model does not know or to values out of range.
  All models know set bit rate (1), software restart (2), status (4),
  channel configuration (5), firmware version (38) and identification (100,
  answering the type code and the address).
    generic  those only; one status port
    KB       type 1, four slots (status per slot; slot 4 empty = 8):
             channel parameters, input board, block number, relay on,
             bounds value, lower/upper bound, channel type, alarm relay
             configuration, relay invert; relay on raises the status bit 4
             of its slot for its timeout in seconds (0: until set again)
    S1..S4   types 21, 22, 23, 31, one port: set address, signal strength,
             sensitivity threshold, current mode, letter, speed, signal to
             threshold, and their setters
    T1, T2   type 76, two flanks; T1 reports the off bit (8) on flank 1, T2
             does not. Strength, threshold, accumulation, front, limit, alarm
             time, self control per channel, block number, amplitude, remote
             control
    Q        type 43, four channels: the full per-channel set, cross (stored
             reversed on the wire from firmware 5.5: major and minor both at
             least 5), record buffer, clock, measurements; remote control
             raises the status bit 128 on every channel for
             remote_control_time seconds (a parameter, 5)
  The control command {"cmd":"device","addr":N} shows a device's parameters.

OPTIONS
  --ring FILE        read the ring from FILE (JSON; TOML if it ends in .toml).
                     Ports given on the command line replace the file's
                     ports; devices given with --device are appended.
  --rings FILE       run every ring of FILE (see RINGS FILE); the flags that
                     describe one ring are refused beside it.
  --latency DUR      reply latency of every device (default 0s)
  --baud N           pace output at N bit/s, 11 bits per character
  --cut K            start with the ring cut between positions K and K+1
  --udp-chunk N      UDP datagrams carry at most N bytes (default 16); 0 sends
                     each reply in one datagram
  --control HOST:PORT  control socket on a loopback address (PORT 0 picks
                     a free one; the ready line shows it)
  --web HOST:PORT     serve the converter's web page there; the service asks
                     for it on port 80 of a networked circle's host before
                     it takes the circle (so use an address of its own, such
                     as 127.0.0.2:80, which needs root)
  --verbose, -v      log every frame in and out on standard error
  --help, -h         this text

RING FILE
  {
    "ports": [{"kind": "tcp-server", "addr": "127.0.0.1:4001"},
              {"kind": "tcp-server", "addr": "127.0.0.1:4002"}],
    "latency": "5ms", "baud": 19200, "cut": null,
    "control": "127.0.0.1:4100",
    "devices": [
      {"addr": 1, "model": "KB"},
      {"addr": 12, "model": "Q", "fw": "5.5", "status": [0, 0, 0, 8],
       "latency": "10ms", "params": {"strength": [4, 4, 5, 5], "cross": 33}}
    ]
  }
  Port kinds: tcp-server, tcp-client, udp (with optional "peer"), serial;
  a bare number N is a tcp-server on 127.0.0.1:N (0: a free port).
  A device takes the same keys as on the command line; "params" holds model
  parameters (a number, or a list of four for a per-channel parameter). A
  device may also be given as text, as --device takes it: "12:Q:fw=5.5".

RINGS FILE
  {
    "control": "127.0.0.1:0",
    "rings": [
      {"name": "north", "ports": [0, 0], "latency": "2ms",
       "devices": ["1:S1", "2:Q:fw=5.5", {"addr": 3, "model": "KB"}]},
      {"name": "south", "ports": [4003, 4004], "devices": ["1:T2"]}
    ]
  }
  Each ring takes the keys of a ring file ("ports" required) and a "name"
  (default: its index, "0", "1", ...); names are unique. One control socket
  serves every ring; all rings share one thread, and a ring's latency is a
  timer of it, so hundreds of rings cost little CPU.

CONTROL (one JSON object per line; each answers one line with "ok": true or
"ok": false and "error"). A request names its ring with "ring", a name or an
index ({"cmd":"cut","after":2,"ring":"north"}); without it, the first ring.
  {"cmd":"rings"}                                every ring: name, index and ports
  {"cmd":"list"}                                 ring, ports (with "port_connected"),
                                                 latency, cut and devices
  {"cmd":"device","addr":12}                     one device and its parameters
  {"cmd":"status","addr":5,"values":[1]}         set status bytes
  {"cmd":"status","addr":5,"port":1,"value":16}  set one port's status byte
  {"cmd":"set","addr":12,"name":"fw","value":"5.5"}  any device setting
  {"cmd":"add","device":"9:T2","position":2}     add a device (or an object)
  {"cmd":"remove","addr":9}
  {"cmd":"model","addr":9,"model":"S2"}          a fresh device of another model there
  {"cmd":"cut","after":2}   {"cmd":"repair"}
  {"cmd":"silence","addr":5,"on":true}
  {"cmd":"fail","addr":5,"count":3}              answer "?" 3 times
  {"cmd":"latency","value":"50ms"}               all devices (or with "addr")
  {"cmd":"drop","port":0}                        close port 0's TCP connection
  {"cmd":"power","on":false}                     switch the converter off (TCP ports
                                                 vanish) or on again, same addresses
)";
}

}  // namespace velmor::sim
