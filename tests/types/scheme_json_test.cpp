// JSON of the scheme records byte for byte, decoding a circle request, and
// the log fields and identifiers of the records.
#include <gtest/gtest.h>

#include <functional>

#include "devices/options/options.h"
#include "devices/types/command_info.h"
#include "scheme_fixture.h"
#include "types/event.h"

namespace velmor::types {
namespace {

using testing::AddDevice;
using testing::FixedTime;
using testing::NewRing;

// Text that every unset time encodes to; the expected JSON below uses it for each presence time
// that no Found or Missing call has set.
constexpr const char* kZero = "0001-01-01T00:00:00Z";

// Builds the presence members of a record that was never found or missed: inactive, not missing,
// all three times zero. Only enabled varies, and there is no leading or trailing comma, so callers
// splice it in with their own commas.
std::string ZeroPresence(bool enabled) {
  return util::Sprintf(
      R"("active":false,"founded_at":"%s","missing_at":"%s","updated_at":"%s","enabled":%t,)"
      R"("missing":false)",
      kZero, kZero, kZero, enabled);
}

// The expected text is built by hand, member by member, so any change in member order, member
// names or number encoding of port, device or circle fails here.
TEST(SchemeJSON, CircleWithDevicesAndPorts) {
  auto circle = NewRing();
  // Periods are written as integer nanoseconds, so 60 s appears as 60000000000 and 2 s as
  // 2000000000 in circle_json.
  circle->SetUpdatePeriod(std::chrono::seconds(60));
  circle->SetStatusUpdatePeriod(std::chrono::seconds(2));

  // Address 10 sorts before address 2: keys are decimal text.
  auto d10 = AddDevice(circle, 10);
  // Only d10 gets a poll time; d2 keeps the zero time, so both forms of status_updated_at are
  // checked.
  d10->SetStatusUpdatedAt(FixedTime());
  auto port = d10->EnsurePort(0);
  port->SetAlarm(true);
  port->SetSignals("alarm");
  auto d2 = AddDevice(circle, 2, "Unknown");
  // Info holds ID, kind, tag, description and the enabled flag, so d2's JSON gains "tag":"t2",
  // "description":"hall" and "enabled":true, while d10, with no info set, has no tag member and
  // enabled false.
  d2->SetInfo({"", "device", "t2", "hall", true});

  // The port reads active although d10 was never found, because a new port starts active; only
  // alarm and signals were set, so every other flag stays false.
  const std::string port_json =
      R"({"id":0,"description":"","active":true,"signals":"alarm","alarm":true,"fault":false,"off":false,)"
      R"("rc_active":false,"cable_short_circuit":false,"cable_break":false})";
  // d10's record has ports first, no tag member, and ends with the poll time written with its own
  // offset.
  const std::string d10_json =
      R"({"ports":{"0":)" + port_json + R"(},"description":"","type":"Velmor-S1",)" +
      ZeroPresence(false) +
      R"(,"status_updated_at":"2025-04-10T08:25:11.5+03:00","block_opening":false})";
  // A device without ports still writes "ports" as an empty object rather than leaving it out.
  const std::string d2_json = R"({"ports":{},"description":"hall","tag":"t2","type":"Unknown",)" +
                              ZeroPresence(true) + R"(,"status_updated_at":")" + kZero +
                              R"(","block_opening":false})";
  // The unset second port slot is written as null, and the first port's kTX role appears as type
  // 3. No status has been set, so status is the empty string.
  const std::string circle_json =
      R"({"id":"ring.2","type":"tcp-server","description":"north",)"
      R"("ports":[{"addr":"10.0.0.5:4001","timeout":1000000000,"type":3},null],"max_devices_count":64,)"
      R"("devices":{"10":)" +
      d10_json + R"(,"2":)" + d2_json + "}," + ZeroPresence(false) +
      R"(,"status":"","broken":false,"update_period":60000000000,"status_update_period":2000000000,)"
      R"("restore_broken_period":0})";
  // The tree built by JSON, once dumped, must match the hand-built text exactly.
  EXPECT_EQ(util::Dump(circle->JSON()), circle_json);

  auto scheme = DevicesScheme::New();
  scheme->AddCircle(circle);
  // JSONText writes the text without building a tree, yet it must equal the circle text wrapped in
  // "circles", match Dump of the tree, and still write an empty circles object for an empty
  // scheme.
  EXPECT_EQ(scheme->JSONText(), R"({"circles":{"ring.2":)" + circle_json + "}}");
  EXPECT_EQ(util::Dump(scheme->JSON()), scheme->JSONText());
  EXPECT_EQ(DevicesScheme::New()->JSONText(), R"({"circles":{}})");
}

// The text is written without a tree: it must still be what Dump writes,
// for device text that is not UTF-8 and for the shared command text too.
TEST(SchemeJSON, TextIsWhatDumpWrites) {
  auto circle = NewRing();
  auto device = AddDevice(circle, 1);
  // The tag holds a quote and a control byte that need escaping, and the description starts with
  // bytes that are not valid UTF-8.
  device->SetInfo({"", "device", "t\"\x01", "\xff\xfe hall", true});
  // The port's signals text is not valid UTF-8 either, so the port writer is checked as well as
  // the device writer.
  device->EnsurePort(0)->SetSignals("caf\xc3");
  // A one-command catalogue whose result kind is a slice; the test compares it with the
  // catalogue's own JSON below.
  const devices::types::CommandTable commands = {
      {"StatusRequest", {"StatusRequest", {}, {{"[]uint8", devices::types::Kind::kSlice}}}}};
  device->SetCommands(&commands);
  auto scheme = DevicesScheme::New();
  scheme->AddCircle(circle);

  const std::string text = scheme->JSONText();
  const auto tree = util::Json::parse(text);
  // Parsing the text and dumping the tree again must give the same bytes, so the direct writer has
  // to escape and replace exactly as Dump does.
  EXPECT_EQ(util::Dump(tree), text);
  const auto& d = tree["circles"]["ring.2"]["devices"]["1"];
  // Each invalid byte comes back as the three-byte sequence the parser and Dump agree on, and the
  // rest of the description is unchanged.
  EXPECT_EQ(d["description"], "\xef\xbf\xbd\xef\xbf\xbd hall");
  EXPECT_EQ(d["commands"], devices::types::CommandTableJSON(commands));
  // Clearing the catalogue removes the member instead of writing null.
  device->SetCommands(nullptr);
  EXPECT_FALSE(device->JSON().contains("commands"));
}

// The scheme answer's parts: catalogues left out on request, and the live
// parameters put into JSON form only when asked for.
TEST(SchemeJSON, PartsOfTheText) {
  auto circle = NewRing();
  auto device = AddDevice(circle, 1);
  const devices::types::CommandTable commands = {{"StatusRequest", {"StatusRequest", {}, {}}}};
  device->SetCommands(&commands);
  auto options = std::make_shared<devices::options::Options>();
  options->SetValue("speed", 3);
  device->SetOptions(options);
  auto scheme = DevicesScheme::New();
  scheme->AddCircle(circle);
  // Collects the streamed pieces into one string and returns device 1's record. The sink returns
  // an empty error so that writing goes on, and a successful write returns an error that tests
  // false.
  const auto text = [&](JSONParts parts) {
    std::string out;
    EXPECT_FALSE(scheme->WriteJSONText(
        [&](std::string_view piece) {
          out += piece;
          return verrors::Error();
        },
        parts));
    return util::Json::parse(out)["circles"]["ring.2"]["devices"]["1"];
  };
  // With live_options the live set is encoded on demand, giving {"speed":3} although
  // OptionsForJSON was never set on this record.
  const auto full = text({.commands = true, .live_options = true});
  EXPECT_TRUE(full.contains("commands"));
  EXPECT_EQ(util::Dump(full["options"]), R"({"speed":3})");
  // With both parts off, neither the catalogue nor the options appear, even though both are set on
  // the device.
  const auto bare = text({.commands = false, .live_options = false});
  EXPECT_FALSE(bare.contains("commands"));
  EXPECT_FALSE(bare.contains("options"));
}

// A circle's text is kept between answers; every change of its records,
// through any of them, shows in the next one.
TEST(SchemeJSON, KeptTextFollowsEveryChange) {
  auto circle = NewRing();
  auto device = AddDevice(circle, 1);
  auto port = device->EnsurePort(1);
  // Live options are never kept: with none set, that text is the fresh one.
  const auto text = [&](bool fresh) {
    // Each call writes through a new JsonWriter into a new string, so successive texts can be
    // compared.
    std::string out;
    util::JsonWriter w(out);
    circle->WriteJSON(w, {.commands = true, .live_options = fresh});
    return out;
  };
  // Each change goes through a different record, port, device or circle, so the kept text has to
  // be dropped whichever of them changes.
  const struct {
    const char* what;
    std::function<void()> change;
  } changes[] = {
      {"port alarm", [&] { port->SetAlarm(true); }},
      {"port signals", [&] { port->SetSignals("A"); }},
      {"device polled", [&] { device->SetStatusUpdatedAt(FixedTime()); }},
      {"device missing", [&] { device->Missing(); }},
      {"device options",
       [&] {
         // Sets the JSON-form options directly, without any live set, so they show even when
         // live_options is false.
         device->SetOptionsForJSON({{"speed", 2}});
       }},
      {"circle broken", [&] { circle->SetBroken(true); }},
      {"circle tag", [&] { circle->SetDescriptionAndTag("south", "S"); }},
      {"device removed", [&] { circle->DelDevice(1); }},
  };
  // The changes run in order on the same records, so device removal comes last because the earlier
  // changes need the device in the circle. The text is taken twice before each change to show that
  // it is stable when nothing changes. The text after the change must differ, and it must equal a
  // freshly written text, so a stale kept text fails.
  for (const auto& c : changes) {
    SCOPED_TRACE(c.what);
    const auto before = text(false);
    EXPECT_EQ(text(false), before);
    c.change();
    const auto after = text(false);
    EXPECT_NE(after, before);
    EXPECT_EQ(after, text(true));
  }
}

// A large scheme goes out in pieces, circle by circle, that join into the
// whole text; the sink's error stops the writing.
TEST(SchemeJSON, TextInPiecesJoinsIntoTheWhole) {
  // Three circles of 200 devices each, every device with a port, so the whole text is large enough
  // to be written in more than one piece.
  auto scheme = DevicesScheme::New();
  for (const char* id : {"a", "b", "c"}) {
    BaseCircle base;
    base.ID = id;
    auto circle = Circle::New(base);
    scheme->AddCircle(circle);
    for (int addr = 1; addr <= 200; ++addr) {
      // Addresses 1 to 200 fit in uint8_t, so the cast keeps every address distinct.
      AddDevice(circle, static_cast<std::uint8_t>(addr))->EnsurePort(0)->SetSignals("alarm");
    }
  }
  std::vector<std::string> pieces;
  const auto keep = [&](std::string_view piece) {
    pieces.emplace_back(piece);
    return verrors::Error();
  };
  // Success is an empty error, which tests false.
  ASSERT_FALSE(scheme->WriteJSONText(keep));
  ASSERT_GT(pieces.size(), 1u);
  std::string joined;
  for (const auto& p : pieces) joined += p;
  // Joined in order, the pieces must equal the whole Dump, so no piece may be lost, repeated or
  // reordered.
  EXPECT_EQ(joined, util::Dump(scheme->JSON()));

  int calls = 0;
  // This sink fails on its first call, so writing must stop after one piece and return the sink's
  // own error unchanged.
  const auto err = scheme->WriteJSONText([&](std::string_view) {
    ++calls;
    return verrors::Error::Plain("client gone");
  });
  EXPECT_EQ(err.String(), "client gone");
  EXPECT_EQ(calls, 1);
}

TEST(SchemeJSON, FoundTimesAndTagWritten) {
  auto circle = NewRing();
  circle->SetDescriptionAndTag("d", "tagged");
  // Found stamps founded_at and leaves missing_at at the zero time.
  circle->Found();
  const auto j = circle->JSON();
  EXPECT_EQ(j["tag"], "tagged");
  EXPECT_NE(j["founded_at"], kZero);
  EXPECT_EQ(j["missing_at"], kZero);
  // Member order: the tag sits between description and ports.
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys,
            (std::vector<std::string>{
                "id", "type", "description", "tag", "ports", "max_devices_count", "devices",
                "active", "founded_at", "missing_at", "updated_at", "enabled", "missing", "status",
                "broken", "update_period", "status_update_period", "restore_broken_period"}));
}

// Every kind writes the port a link opens: a serial port's settings carry
// the port's addr and timeout, not what the settings held before.
TEST(SchemeJSON, PortsAsTheLinkOpensThem) {
  // These settings hold an address, baud rate and timeout that differ from the port's own, so the
  // test can tell which values end up in the output.
  serial::Config stale;
  stale.Address = "/dev/ttyS9";
  stale.BaudRate = 9600;
  stale.Timeout = std::chrono::seconds(7);
  const converter::CirclePort serial_port{"/dev/ttyUSB0", std::chrono::milliseconds(300),
                                          converter::PortType::kTRX, stale};
  // The same port with no serial settings at all.
  const converter::CirclePort bare{"/dev/ttyUSB0", std::chrono::milliseconds(300),
                                   converter::PortType::kTRX, std::nullopt};
  const converter::CirclePort tcp = testing::TCPPort("10.0.0.5:4001", converter::PortType::kTRX);
  // The kTRX role appears as type 1 for every kind, and the TCP and UDP kinds write only addr,
  // timeout and type. For com-port the stale baud rate 9600 survives, but Address and Timeout are
  // replaced by the port's addr and 300 ms, which is 300000000.
  struct Case {
    const char* type;
    converter::CirclePort port;
    util::Json want;  // the members written, in order
  } cases[] = {
      {"tcp-server", tcp, {{"addr", "10.0.0.5:4001"}, {"timeout", 1000000000}, {"type", 1}}},
      {"tcp-client", tcp, {{"addr", "10.0.0.5:4001"}, {"timeout", 1000000000}, {"type", 1}}},
      {"udp", tcp, {{"addr", "10.0.0.5:4001"}, {"timeout", 1000000000}, {"type", 1}}},
      {"com-port", serial_port,
       util::Json::parse(
           R"({"addr":"/dev/ttyUSB0","timeout":300000000,"type":1,"Address":"/dev/ttyUSB0",)"
           R"("BaudRate":9600,"DataBits":0,"StopBits":0,"Parity":"","Timeout":300000000,)"
           R"("RS485":{"Enabled":false,"DelayRtsBeforeSend":0,"DelayRtsAfterSend":0,)"
           R"("RtsHighDuringSend":false,"RtsHighAfterSend":false,"RxDuringTx":false}})")},
      // The link opens it with default settings.
      {"com-port", bare,
       util::Json::parse(
           R"({"addr":"/dev/ttyUSB0","timeout":300000000,"type":1,"Address":"/dev/ttyUSB0",)"
           R"("BaudRate":0,"DataBits":0,"StopBits":0,"Parity":"","Timeout":300000000,)"
           R"("RS485":{"Enabled":false,"DelayRtsBeforeSend":0,"DelayRtsAfterSend":0,)"
           R"("RtsHighDuringSend":false,"RtsHighAfterSend":false,"RxDuringTx":false}})")},
  };
  for (const auto& c : cases) {
    // The trace adds "with settings" when the case's port carries serial settings, so the two
    // com-port cases can be told apart.
    SCOPED_TRACE(std::string(c.type) + (c.port.Config ? " with settings" : ""));
    BaseCircle base;
    base.ID = "c";
    base.Type = c.type;
    base.Ports[0] = c.port;
    auto circle = Circle::New(base);
    const util::Json json = circle->JSON();
    // Only the first slot is compared with want; the unset second slot must be null.
    EXPECT_EQ(util::Dump(json["ports"][0]), util::Dump(c.want));
    EXPECT_TRUE(json["ports"][1].is_null());
    // The text form of the scheme says the same.
    auto scheme = DevicesScheme::New();
    scheme->AddCircle(circle);
    // The direct text must contain the same members in the same order, found as a substring.
    EXPECT_NE(scheme->JSONText().find(util::Dump(c.want)), std::string::npos);
    // Read back, it is the port the link opens.
    auto back = Circle::FromJSON(json);
    ASSERT_TRUE(back.has_value()) << back.error().String();
    const auto port = back.value()->Base().Ports[0];
    ASSERT_TRUE(port.has_value());
    EXPECT_EQ(port->Addr, c.port.Addr);
    if (port->Config) {
      EXPECT_EQ(port->Config->Address, c.port.Addr);
      EXPECT_EQ(port->Config->Timeout, c.port.Timeout);
    }
  }
}

TEST(SchemeJSON, CircleRequestReadsConfigurationOnly) {
  // The body mixes configuration with live members (active, status, broken, devices), and only the
  // configuration may be taken.
  const auto body = util::Json::parse(R"({
    "id": "c1", "type": "com-port", "description": "d", "tag": "t",
    "ports": [{"addr": "/dev/ttyS0", "timeout": 500000000, "type": 1}, null],
    "max_devices_count": 10, "enabled": true,
    "update_period": 60000000000, "status_update_period": 2000000000, "restore_broken_period": 7,
    "active": true, "status": "normal", "broken": true, "devices": {"1": {}}})");
  auto circle = Circle::FromJSON(body);
  ASSERT_TRUE(circle.has_value()) << circle.error().String();
  const auto& c = *circle;
  const BaseCircle base = c->Base();
  EXPECT_EQ(base.ID, "c1");
  EXPECT_EQ(base.Type, "com-port");
  EXPECT_EQ(base.Tag, "t");
  ASSERT_TRUE(base.Ports[0].has_value());
  EXPECT_EQ(base.Ports[0]->Addr, "/dev/ttyS0");
  // Type 1 in the request reads as kTRX, the same code the writer uses for that role.
  EXPECT_EQ(base.Ports[0]->Type, converter::PortType::kTRX);
  EXPECT_FALSE(base.Ports[1].has_value());
  EXPECT_EQ(base.MaxDevicesCount, 10);
  EXPECT_TRUE(c->IsEnabled());
  EXPECT_EQ(c->UpdatePeriod(), std::chrono::seconds(60));
  // update_period's nanosecond count gives 60 s, while restore_broken_period 7 becomes Duration(7)
  // with no scaling.
  EXPECT_EQ(c->RestoreBrokenPeriod(), util::Duration(7));
  // Live state is the runtime's.
  EXPECT_FALSE(c->IsActive());
  EXPECT_FALSE(c->IsBroken());
  EXPECT_EQ(c->GetStatus(), "");
  EXPECT_TRUE(c->GetDevices().empty());

  // Each body breaks a single rule: a device count of 300, ports as an object rather than a list,
  // a period given as text, a flag given as a number, and a body that is not an object.
  for (const char* bad : {R"({"max_devices_count": 300})", R"({"ports": {}})",
                          R"({"update_period": "1s"})", R"({"enabled": 1})", R"("circle")"}) {
    EXPECT_FALSE(Circle::FromJSON(util::Json::parse(bad)).has_value()) << bad;
  }
}

TEST(SchemeFields, RecordsAndIdentifiers) {
  auto circle = NewRing();
  circle->SetStatus(kStatusNormal);
  // Only configured ports appear, with the first slot named port_1, and enabled is false because
  // nothing enabled the circle.
  EXPECT_EQ(circle->Fields(), (verrors::Fields{{"circle_id", "ring.2"},
                                               {"port_1", "10.0.0.5:4001"},
                                               {"circle_type", "tcp-server"},
                                               {"circle_status", "normal"},
                                               {"circle_enabled", false}}));

  auto device = AddDevice(circle, 7);
  // The device ID joins the circle ID and the decimal address with a dot.
  EXPECT_EQ(device->ID(), "ring.2.7");
  EXPECT_EQ(device->Fields(), (verrors::Fields{{"device_id", "ring.2.7"},
                                               {"device_type", "Velmor-S1"},
                                               {"device_enabled", false}}));
  EXPECT_EQ(device->Info(), (DeviceInfo{"ring.2.7", "device", "", "", false}));
  // A circle's Info takes its description from the base; the device's is empty because no info was
  // set.
  EXPECT_EQ(circle->Info(), (DeviceInfo{"ring.2", "circle", "", "north", false}));

  auto port = device->EnsurePort(1);
  port->SetSignals("off");
  port->SetCableBreak(true);
  // Signals are given as text; port_rc and port_short_circuit report the RC and short-circuit
  // flags, and only the flag set here reads true.
  EXPECT_EQ(port->Fields(), (verrors::Fields{{"port_id", 1},
                                             {"port_signals", "off"},
                                             {"port_alarm", false},
                                             {"port_rc", false},
                                             {"port_short_circuit", false},
                                             {"port_cable_break", true}}));
}

TEST(SchemeFields, EventFromReferences) {
  auto circle = NewRing();
  auto device = AddDevice(circle, 7);
  device->SetInfo({"", "device", "tg", "desc", true});
  auto port = device->EnsurePort(2);

  // Without a driver the event carries no device address until it is filled.
  auto e = NewEvent(kEventAlarm, circle, device, port, "Alarm state");
  EXPECT_EQ(e->CircleID, "ring.2");
  EXPECT_EQ(e->PortID, 2);
  // The event's DeviceID stays 0 until it is filled, yet Fields already reports device_id 7, taken
  // from the device reference.
  EXPECT_EQ(e->DeviceID, 0);
  EXPECT_EQ(e->Fields(),
            (verrors::Fields{
                {"type", "alarm"}, {"circle_id", "ring.2"}, {"device_id", 7}, {"port_id", 2}}));
  // Filling copies the address, type, description and tag from the referenced device record.
  e->FillFromReferences();
  EXPECT_EQ(e->DeviceID, 7);
  EXPECT_EQ(e->DeviceType, "Velmor-S1");
  EXPECT_EQ(e->DeviceDescription, "desc");
  EXPECT_EQ(e->DeviceTag, "tg");
  EXPECT_EQ(e->JSON()["port_id"], 2);

  // The block-opening event has no port.
  auto block = NewEvent(kEventBlockOpening, circle, device, nullptr, "Block opening state");
  // With no port, PortID is 0 and Fields leaves port_id out rather than writing 0.
  EXPECT_EQ(block->PortID, 0);
  EXPECT_FALSE(block->Fields().contains("port_id"));
}

}  // namespace
}  // namespace velmor::types
