// Circles, the operator data of circles and devices, and events.
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "converter/port.h"
#include "model_fixture.h"
#include "types/circle.h"
#include "types/device.h"
#include "types/device_info.h"
#include "types/devices_scheme.h"
#include "types/event.h"
#include "types/port.h"

namespace velmor::types::model {
namespace {

using namespace std::chrono_literals;

class SchemeRecordsTest : public ModelTest {
 protected:
  // Each test starts from an initialised schema. Returning early when the base fixture skipped or
  // failed keeps the model from being used before it exists. A non-empty error from InitDatabase
  // stops the test.
  void SetUp() override {
    ModelTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_FALSE(model->InitDatabase());
  }
  // Converts an offset in seconds into nanoseconds past a fixed base, so At(2) is the base plus
  // 2,000,000,000 ns. Tests can then order rows by small whole numbers and compare times exactly.
  // The LL literal makes the product 64-bit before it is added.
  static util::Time At(int seconds) {
    return util::Time::FromUnixNano(1744273500000000000 + seconds * 1000000000LL);
  }
  // A circle with nothing but its ID. It serves as the target that GetCircle fills in, or as a
  // circle with no ports and default settings.
  static std::shared_ptr<Circle> Bare(const std::string& id) {
    BaseCircle base;
    base.ID = id;
    return Circle::New(base);
  }
  static DeviceInfo Info(std::string id, std::string type, std::string tag, std::string description,
                         bool enabled) {
    DeviceInfo info;
    info.ID = std::move(id);
    info.DeviceType = std::move(type);
    info.Tag = std::move(tag);
    info.Description = std::move(description);
    info.Enabled = enabled;
    return info;
  }
  // Every stored field gets a value other than its default, so a round trip that drops or swaps a
  // column shows up. Port 0 carries serial settings and port 1 has none, so both the filled and
  // the null form of the serial columns are covered.
  static std::shared_ptr<Circle> MakeCircle(const std::string& id) {
    BaseCircle base;
    base.ID = id;
    base.Type = "com-port";
    base.MaxDevicesCount = 32;
    serial::Config serial;
    serial.Address = "/dev/ttyS1";
    serial.BaudRate = 19200;
    serial.Parity = "E";
    serial.Timeout = 250ms;
    serial.RS485.Enabled = true;
    serial.RS485.DelayRtsBeforeSend = 1ms;
    base.Ports[0] = converter::CirclePort{.Addr = "/dev/ttyS1",
                                          .Timeout = 1500ms,
                                          .Type = converter::PortType::kTX,
                                          .Config = serial};
    base.Ports[1] = converter::CirclePort{.Addr = "/dev/ttyS2",
                                          .Timeout = 2s,
                                          .Type = converter::PortType::kRX,
                                          .Config = std::nullopt};
    auto circle = Circle::New(base);
    circle->SetUpdatePeriod(90s);
    circle->SetStatusUpdatePeriod(3s);
    circle->SetRestoreBrokenPeriod(45s);
    (void)circle->Enable();
    return circle;
  }
  // Writes an event row from bare numbers instead of live objects, so rows can name circles,
  // devices and ports that are in no scheme. EXPECT is used here, not ASSERT, because gtest's
  // ASSERT macros only work in functions returning void.
  std::shared_ptr<Event> Stored(util::Time t, const std::string& circle_id, int device_id,
                                std::optional<int> port_id) {
    auto e = std::make_shared<Event>();
    e->Time = t;
    e->Type = "alarm";
    e->Message = "Alarm state";
    e->CircleID = circle_id;
    // The device and port numbers are narrowed to a byte, so callers pass numbers below 256.
    e->DeviceID = static_cast<std::uint8_t>(device_id);
    e->DeviceType = "Velmor-T1";
    if (port_id) e->PortID = static_cast<std::uint8_t>(*port_id);
    EXPECT_FALSE(model->PutEvent(*e));
    return e;
  }
};

TEST_F(SchemeRecordsTest, CirclesRoundTripAndReplaceEveryColumn) {
  // The ID mixes non-ASCII letters with single quotes, and the texts carry double quotes and a
  // backslash. Each of these characters must survive the write and the read unchanged.
  auto circle = MakeCircle("Кольцо 'A'");
  circle->SetDescriptionAndTag("North \"wing\"", "floor\\1");
  ASSERT_FALSE(model->PutCircle(*circle));

  auto circles = model->GetCircles();
  ASSERT_FALSE(circles.err) << circles.err.String();
  ASSERT_EQ(circles.value.size(), 1u);
  const auto& read = circles.value[0];
  EXPECT_EQ(read->ID(), "Кольцо 'A'");
  EXPECT_EQ(read->Type(), "com-port");
  EXPECT_EQ(read->MaxDevicesCount(), 32);
  EXPECT_EQ(read->UpdatePeriod(), 90s);
  EXPECT_EQ(read->StatusUpdatePeriod(), 3s);
  EXPECT_EQ(read->RestoreBrokenPeriod(), 45s);
  EXPECT_TRUE(read->IsEnabled());
  // Compares both ports whole: the serial settings of port 0 and the absent settings of port 1.
  EXPECT_EQ(read->Ports(), circle->Ports());

  // The operator data come with GetCircle.
  auto fresh = Bare("Кольцо 'A'");
  ASSERT_FALSE(model->GetCircle(*fresh));
  EXPECT_EQ(fresh->Info().Description, "North \"wing\"");
  EXPECT_EQ(fresh->Info().Tag, "floor\\1");
  EXPECT_TRUE(fresh->IsEnabled());

  // A second put replaces every column, a port's serial settings included.
  BaseCircle changed = circle->Base();
  // Dropping port 0's settings means the replacement must write null over a column that held a
  // value, not merely leave it as it was.
  changed.Ports[0]->Config.reset();
  changed.Ports[0]->Addr = "/dev/ttyS3";
  changed.Type = "udp";
  auto replacement = Circle::New(changed);
  // Disabled so the enabled flag, too, must be overwritten by the second put.
  replacement->Disable();
  ASSERT_FALSE(model->PutCircle(*replacement));
  circles = model->GetCircles();
  ASSERT_EQ(circles.value.size(), 1u);
  EXPECT_EQ(circles.value[0]->Type(), "udp");
  EXPECT_FALSE(circles.value[0]->Ports()[0]->Config);
  EXPECT_EQ(circles.value[0]->Ports()[0]->Addr, "/dev/ttyS3");
  EXPECT_FALSE(circles.value[0]->IsEnabled());
  // Both serial columns of the single row are now null, and the single row shows that the second
  // put replaced the row rather than adding one.
  EXPECT_EQ(
      Count("SELECT count(*) FROM circles WHERE port_1_serial IS NULL AND port_2_serial IS NULL"),
      1);
}

// An empty JSON object in the column is read as settings that are present but default, which
// differs from a null column.
TEST_F(SchemeRecordsTest, EmptySerialSettingsStayPresent) {
  ASSERT_FALSE(model->PutCircle(*MakeCircle("c")));
  // Stores the empty object directly in the column, bypassing the model's writer.
  ASSERT_FALSE(Exec("UPDATE circles SET port_1_serial = '{}'"));
  auto circles = model->GetCircles();
  ASSERT_FALSE(circles.err) << circles.err.String();
  ASSERT_EQ(circles.value.size(), 1u);
  const auto ports = circles.value[0]->Ports();
  ASSERT_TRUE(ports[0] && ports[0]->Config);
  EXPECT_EQ(*ports[0]->Config, serial::Config{});
  EXPECT_FALSE(ports[1]->Config);  // a null column stays "none"

  // Writing the circle back keeps the settings.
  ASSERT_FALSE(model->PutCircle(*circles.value[0]));
  // Counts the row whose port 1 column is set while its port 2 column is still null, so both
  // states survived the second write.
  EXPECT_EQ(
      Count(
          "SELECT count(*) FROM circles WHERE port_1_serial IS NOT NULL AND port_2_serial IS NULL"),
      1);
}

// SetCircleEnabled writes the flag to the circle row and also to the operator-data row in the
// devices table, which has type "circle" and the circle's ID. DelCircle then removes only the
// circle row.
TEST_F(SchemeRecordsTest, EnablingADeletedCircleAndUnknownCircles) {
  auto circle = MakeCircle("c1");
  ASSERT_FALSE(model->PutCircle(*circle));
  circle->Disable();
  ASSERT_FALSE(model->SetCircleEnabled(*circle));
  EXPECT_EQ(Count("SELECT count(*) FROM circles WHERE enabled = false"), 1);
  EXPECT_EQ(
      Count("SELECT count(*) FROM devices WHERE id = 'c1' AND type = 'circle' AND enabled = false"),
      1);

  ASSERT_FALSE(model->DelCircle(*circle));
  EXPECT_EQ(Count("SELECT count(*) FROM circles"), 0);
  EXPECT_EQ(Count("SELECT count(*) FROM devices"), 1);  // operator data stay

  // For an ID with no stored data, GetCircle returns no error and resets the operator data to
  // empty and disabled, instead of keeping the old values.
  auto unknown = Bare("nowhere");
  unknown->SetDescriptionAndTag("old", "old");
  (void)unknown->Enable();
  ASSERT_FALSE(model->GetCircle(*unknown));
  EXPECT_EQ(unknown->Info().Description, "");
  EXPECT_EQ(unknown->Info().Tag, "");
  EXPECT_FALSE(unknown->IsEnabled());
}

TEST_F(SchemeRecordsTest, DeviceDataShareTagsAndReadBack) {
  // The entries cover a tag shared by two devices, a text with an apostrophe and a backslash, and
  // a circle entry with an empty tag.
  const std::vector<DeviceInfo> list = {
      Info("c.1", "device", "Этаж 2", "door", true),
      Info("c.2", "device", "Этаж 2", "it's \\", false),
      Info("c", "circle", "", "", true),
  };
  ASSERT_FALSE(model->PutDevicesDataAll(list));
  // Both devices' tag text is stored once in the tags table, and the empty tag is stored as a null
  // reference rather than as a tag.
  EXPECT_EQ(Count("SELECT count(*) FROM tags"), 1);
  EXPECT_EQ(Count("SELECT count(*) FROM devices WHERE tag_id IS NULL"), 1);

  auto all = model->GetDevicesDataAll();
  ASSERT_FALSE(all.err) << all.err.String();
  ASSERT_EQ(all.value.size(), 3u);
  std::map<std::string, DeviceInfo> by_id;
  // No order of the rows is asserted, so they are indexed by ID.
  for (auto info : all.value) by_id[info.ID] = info;
  EXPECT_EQ(by_id["c.2"].Description, "it's \\");
  EXPECT_EQ(by_id["c.2"].Tag, "Этаж 2");
  // The list carries the flags, so a backup keeps them.
  EXPECT_TRUE(by_id["c.1"].Enabled);
  EXPECT_FALSE(by_id["c.2"].Enabled);
  EXPECT_TRUE(by_id["c"].Enabled);
  EXPECT_EQ(by_id["c"].Tag, "");

  // Emptying the tag on an update sets the device's tag reference to null instead of pointing at
  // an empty tag.
  DeviceInfo update = list[0];
  update.Tag = "";
  update.Description = "gate";
  ASSERT_FALSE(model->PutDeviceData(update));
  EXPECT_EQ(Count("SELECT count(*) FROM devices WHERE id = 'c.1' AND tag_id IS NULL AND "
                  "description = 'gate'"),
            1);
}

TEST_F(SchemeRecordsTest, DevicesStoreTheirOperatorData) {
  auto circle = MakeCircle("c");
  // The device ID joins the circle ID and the number, so "c" and 5 give "c.5", as the query below
  // shows.
  auto device = Device::New(circle, nullptr, 5);
  circle->AddDevice(device);
  // The info takes the device's own ID, so PutDevice writes it under the key that GetDevice later
  // looks up.
  device->SetInfo(Info(device->ID(), "device", "t", "d", true));
  ASSERT_FALSE(model->PutDevice(*device));
  EXPECT_EQ(Count("SELECT count(*) FROM devices WHERE id = 'c.5' AND type = 'device'"), 1);

  // A new device with the same circle and number has the same ID, so GetDevice fills its info from
  // the stored row.
  auto copy = Device::New(circle, nullptr, 5);
  ASSERT_FALSE(model->GetDevice(*copy));
  EXPECT_EQ(copy->Info().Tag, "t");
  EXPECT_EQ(copy->Info().Description, "d");
  EXPECT_TRUE(copy->Info().Enabled);
}

// PutEvent takes the circle ID, the device number, the port number and the device's type,
// description and tag from the referenced objects at write time, not from the event's own fields.
TEST_F(SchemeRecordsTest, PutEventTakesNumbersAndTextsFromItsReferences) {
  auto circle = MakeCircle("c");
  auto device = Device::New(circle, nullptr, 9);
  circle->AddDevice(device);
  device->SetType("Velmor-S2");
  device->SetInfo(Info("c.9", "device", "tag 'x'", "Дверь", false));
  auto port = device->EnsurePort(1);
  auto event = NewEvent("alarm", circle, device, port, "Alarm state");
  ASSERT_FALSE(model->PutEvent(*event));
  // The stored row is filled, the event itself is not: others read it meanwhile.
  EXPECT_EQ(event->DeviceDescription, "");

  auto rows = pool->Query(
      db::After(20s),
      "SELECT circle_id, device_id, port_id, device_type, device_description, device_tag "
      "FROM events");
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->Size(), 1);
  std::string circle_id, type, description, tag;
  int device_id = 0, port_id = 0;
  ASSERT_FALSE((*rows)[0].Scan(circle_id, device_id, port_id, type, description, tag));
  EXPECT_EQ(circle_id, "c");
  EXPECT_EQ(device_id, 9);
  EXPECT_EQ(port_id, 1);
  EXPECT_EQ(type, "Velmor-S2");
  EXPECT_EQ(description, "Дверь");
  EXPECT_EQ(tag, "tag 'x'");

  // An event without a port stores none.
  auto found = NewEvent("device found", circle, device, nullptr, "Device found");
  ASSERT_FALSE(model->PutEvent(*found));
  EXPECT_EQ(Count("SELECT count(*) FROM events WHERE port_id IS NULL"), 1);
}

// Each text is longer than its column allows or holds bytes that are not valid UTF-8. PutEvent
// still stores the row, cutting and cleaning the texts instead of failing.
TEST_F(SchemeRecordsTest, PutEventStoresOverlongAndInvalidTexts) {
  auto circle = Bare(std::string(250, 'c'));
  auto device = Device::New(circle, nullptr, 5);
  circle->AddDevice(device);
  device->SetType(std::string(120, 't'));
  std::string tag;
  // 150 letters of two bytes each, 300 bytes in all.
  for (int i = 0; i < 150; ++i) tag += "Ж";
  // The description holds an invalid byte and a NUL. Each becomes the same three-byte sequence in
  // the stored text, leaving "Door", two such sequences and "hall".
  std::string description = "Door\xff";
  description += '\0';
  description += "hall";
  device->SetInfo(Info("c.5", "device", tag, description, true));
  // The explicit length of 7 keeps the NUL and the byte after it; a plain C string would end at
  // the NUL.
  auto event = NewEvent("alarm", circle, device, nullptr, std::string("Alarm\0\xc3", 7));
  ASSERT_FALSE(model->PutEvent(*event));

  auto rows = pool->Query(
      db::After(20s),
      "SELECT circle_id, device_type, device_tag, device_description, message FROM events");
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->Size(), 1);
  std::string circle_id, type, stored_tag, stored_description, message;
  ASSERT_FALSE((*rows)[0].Scan(circle_id, type, stored_tag, stored_description, message));
  // The circle ID of 250 characters is cut to 200, and the type of 120 characters is cut to 100.
  EXPECT_EQ(circle_id, std::string(200, 'c'));
  EXPECT_EQ(type, std::string(100, 't'));
  // Cut by characters: 100 two-byte letters, no broken sequence at the end.
  EXPECT_EQ(stored_tag.size(), 200u);
  EXPECT_EQ(stored_tag, tag.substr(0, 200));
  EXPECT_EQ(stored_description, "Door\xEF\xBF\xBD\xEF\xBF\xBDhall");
  EXPECT_EQ(message, "Alarm\xEF\xBF\xBD\xEF\xBF\xBD");
}

// With kMaybeStored, PutEvents leaves out an event only when a stored row matches it in every
// compared field. A difference in message, time or port alone makes a new row.
TEST_F(SchemeRecordsTest, PutEventsThatMayBeStoredLeavesOutStoredRowsOnly) {
  auto circle = MakeCircle("c");
  auto device = Device::New(circle, nullptr, 9);
  circle->AddDevice(device);
  auto port = device->EnsurePort(1);
  auto event = [&](std::shared_ptr<Port> on, const std::string& message, int seconds) {
    auto e = NewEvent("alarm", circle, device, std::move(on), message);
    e->Time = At(seconds);
    // Turned into a pointer to const because PutEvents takes a list of const events.
    return std::shared_ptr<const Event>(std::move(e));
  };
  // What a failed write committed after all: one row with a port, one without
  // and with a text that is stored cleaned.
  const std::vector<std::shared_ptr<const Event>> committed = {event(port, "Alarm", 1),
                                                               event(nullptr, "Lost\xff", 1)};
  // The default write stores both events. The second one is stored with its invalid byte replaced,
  // so the retry can recognise that row only by comparing the cleaned text.
  ASSERT_FALSE(model->PutEvents(committed).err);
  // Its retry, with events that differ from those in one field each.
  std::vector<std::shared_ptr<const Event>> retry = committed;
  retry.push_back(event(port, "Alarm again", 1));
  retry.push_back(event(port, "Alarm", 2));
  // This event differs from the first committed one only in having no port.
  retry.push_back(event(nullptr, "Alarm", 1));
  retry.push_back(event(port, "Alarm", 1));  // the first one once more
  const auto put = model->PutEvents(retry, EventWrite::kMaybeStored);
  ASSERT_FALSE(put.err) << put.err.String();
  // The count covers every event of the retry, the ones left out as already stored included: 6
  // here, though only 3 rows are new.
  EXPECT_EQ(put.value, retry.size());

  // Ordering by id follows the order of insertion, so the expected list is the committed rows
  // followed by the new ones in the order given.
  auto rows = pool->Query(db::After(20s),
                          "SELECT message, extract(epoch FROM timestamp)::int % 100, "
                          "coalesce(port_id, 0) FROM events ORDER BY id");
  ASSERT_TRUE(rows);
  std::vector<std::tuple<std::string, int, int>> stored;
  for (const db::Row row : *rows) {
    std::string message;
    int second = 0, port_id = 0;
    ASSERT_FALSE(row.Scan(message, second, port_id));
    stored.emplace_back(message, second, port_id);
  }
  // At(n) falls on second n of its minute.
  const std::vector<std::tuple<std::string, int, int>> want = {{"Alarm", 1, 1},
                                                               {"Lost\xEF\xBF\xBD", 1, 0},
                                                               {"Alarm again", 1, 1},
                                                               {"Alarm", 2, 1},
                                                               {"Alarm", 1, 0}};
  EXPECT_EQ(stored, want);
}

// The scheme holds circle "live" with device 4 and its port 2. Each stored row breaks one of these
// links, and the result shows which references are resolved and which numbers remain.
TEST_F(SchemeRecordsTest, GetEventsLinksToTheLiveSchemeAndKeepsNumbersOfGoneDevicesAndPorts) {
  auto scheme = DevicesScheme::New();
  auto circle = MakeCircle("live");
  scheme->AddCircle(circle);
  auto device = Device::New(circle, nullptr, 4);
  circle->AddDevice(device);
  auto port = device->EnsurePort(2);

  Stored(At(1), "live", 4, 2);             // known device and port
  Stored(At(2), "deleted", 4, 2);          // circle no longer in the scheme
  Stored(At(3), "live", 77, 0);            // device no longer on the circle
  Stored(At(4), "live", 4, std::nullopt);  // event without a port
  Stored(At(5), "live", 4, 6);             // port no longer on the device

  // The window from second 0 to second 10 takes all five rows, ordered by time from second 5 down
  // to second 1.
  auto events = model->GetEvents(scheme.get(), At(0), At(10));
  ASSERT_FALSE(events.err) << events.err.String();
  ASSERT_EQ(events.value.size(), 5u);
  // Newest first.
  const auto& gone_port = *events.value[0];
  const auto& no_port = *events.value[1];
  const auto& gone_device = *events.value[2];
  const auto& gone_circle = *events.value[3];
  const auto& known = *events.value[4];

  // The table gives each stored row a positive ID.
  EXPECT_GT(known.ID, 0);
  EXPECT_EQ(known.Time, At(1));
  EXPECT_EQ(known.Circle, circle);
  EXPECT_EQ(known.Device, device);
  EXPECT_EQ(known.Port, port);
  EXPECT_EQ(known.DeviceID, 4);
  EXPECT_EQ(known.PortID, 3);
  EXPECT_EQ(known.DeviceType, "Velmor-T1");
  EXPECT_EQ(known.Type, "alarm");

  // When the circle is not in the scheme, only its ID is kept; the device and port numbers read as
  // 0, though the row holds 4 and 2.
  EXPECT_EQ(gone_circle.CircleID, "deleted");
  EXPECT_FALSE(gone_circle.Circle);
  EXPECT_EQ(gone_circle.DeviceID, 0);
  EXPECT_EQ(gone_circle.PortID, 0);

  // An unknown device number on a known circle keeps the number but leaves the device reference
  // empty.
  EXPECT_EQ(gone_device.Circle, circle);
  EXPECT_FALSE(gone_device.Device);
  EXPECT_EQ(gone_device.DeviceID, 77);
  EXPECT_EQ(gone_device.PortID, 0);

  EXPECT_EQ(no_port.Device, device);
  EXPECT_FALSE(no_port.Port);
  EXPECT_EQ(no_port.PortID, 0);

  EXPECT_EQ(gone_port.Device, device);
  EXPECT_EQ(gone_port.DeviceID, 4);
  EXPECT_FALSE(gone_port.Port);
  EXPECT_EQ(gone_port.PortID, 7);

  // Bounds are inclusive; without a scheme only the circle's ID remains.
  auto window = model->GetEvents(nullptr, At(2), At(3));
  ASSERT_FALSE(window.err);
  ASSERT_EQ(window.value.size(), 2u);
  EXPECT_EQ(window.value[1]->CircleID, "deleted");
  EXPECT_FALSE(window.value[0]->Device);
  EXPECT_EQ(window.value[0]->CircleID, "live");
  EXPECT_EQ(window.value[0]->DeviceID, 0);
}

TEST_F(SchemeRecordsTest, ReadEventsPagesNewestFirstWithEqualTimesByID) {
  // Stored out of order, with runs of equal times that page ends cut; the
  // fresh table numbers them 1, 2, ... in this order.
  const std::vector<int> seconds = {3, 1, 3, 2, 3, 1, 2, 3, 5, 1, 3, 7};
  for (int s : seconds) Stored(At(s), "c", 1, 0);
  std::vector<std::int64_t> want;  // the ids within [At(1), At(5)], newest first
  for (std::size_t i = 0; i < seconds.size(); ++i)
    if (seconds[i] <= 5) want.push_back(static_cast<std::int64_t>(i) + 1);
  // Sorting by time descending, then by id descending, gives 9, 11, 8, 5, 3, 1, 7, 4, 10, 6, 2:
  // second 5, then the five rows of second 3, then second 2, then second 1.
  std::ranges::sort(want, [&](std::int64_t a, std::int64_t b) {
    const int sa = seconds[a - 1], sb = seconds[b - 1];
    return sa != sb ? sa > sb : a > b;
  });
  const auto n = want.size();

  // Page sizes run from one row to more than the whole range, plus the default size. They check
  // that no row is lost or repeated where a page ends inside a run of equal times.
  for (std::size_t rows :
       {std::size_t{1}, std::size_t{2}, std::size_t{3}, std::size_t{4}, n, n + 1, kEventPageRows}) {
    std::vector<std::int64_t> ids;
    std::vector<std::size_t> sizes;
    ASSERT_FALSE(model->ReadEvents(
        nullptr, At(1), At(5),
        [&](EventList page) {
          sizes.push_back(page.size());
          for (const auto& e : page) ids.push_back(e->ID);
          return verrors::Error();
        },
        {}, rows));
    EXPECT_EQ(ids, want) << rows << " rows a page";
    // Full pages but the last, and never an empty one.
    ASSERT_EQ(sizes.size(), (n + rows - 1) / rows) << rows;
    for (std::size_t i = 0; i + 1 < sizes.size(); ++i) EXPECT_EQ(sizes[i], rows);
  }

  // Resuming after a row, in the middle of a run of equal times.
  const auto& resume_at = want[2];
  std::vector<std::int64_t> rest;
  ASSERT_FALSE(model->ReadEvents(
      nullptr, At(1), At(5),
      [&](EventList page) {
        for (const auto& e : page) rest.push_back(e->ID);
        return verrors::Error();
      },
      EventKey{At(seconds[resume_at - 1]), resume_at}, 2));
  // With the order worked out above, rest is 5, 3, 1, 7, 4, 10, 6, 2.
  EXPECT_EQ(rest, std::vector<std::int64_t>(want.begin() + 3, want.end()));

  // The taker's error stops the reading.
  int pages = 0;
  // The taker's error is returned as it is, and no page is read after it.
  auto err = model->ReadEvents(
      nullptr, At(1), At(5),
      [&](EventList) {
        return ++pages == 2 ? verrors::Error::Plain("client gone") : verrors::Error();
      },
      {}, 2);
  EXPECT_EQ(err.String(), "client gone");
  EXPECT_EQ(pages, 2);
}

TEST_F(SchemeRecordsTest, AFailingRowEndsTheReadAfterTheRowsBeforeIt) {
  // Five readable rows, read two a page with the newest first.
  for (int s = 1; s <= 5; ++s) Stored(At(s), "c", 1, 0);
  // Older than a time can hold: the oldest row, and unreadable.
  ASSERT_FALSE(
      Exec("INSERT INTO events (timestamp, type, circle_id, device_id, message) "
           "VALUES ('1500-01-01T00:00:00Z', 'alarm', 'c', 1, 'too old')"));
  std::vector<std::size_t> sizes;
  // Pages of 2, 2 and 1 rows are handed over before the sixth row fails to scan, so the error
  // comes only after every earlier row has been delivered.
  auto err = model->ReadEvents(
      nullptr, util::Time(), At(10),
      [&](EventList page) {
        sizes.push_back(page.size());
        return verrors::Error();
      },
      {}, 2);
  ExpectDatabaseError(err, "unable to scan record by get events");
  EXPECT_EQ(sizes, (std::vector<std::size_t>{2, 2, 1}));
  // GetEvents reports the same error yet still returns the five rows it read.
  auto all = model->GetEvents(nullptr, util::Time(), At(10));
  ExpectDatabaseError(all.err, "unable to scan record by get events");
  EXPECT_EQ(all.value.size(), 5u);
}

TEST_F(SchemeRecordsTest, ClearEventsBounds) {
  // A zero bound leaves that side open, and two zero bounds clear every event. Set bounds are
  // inclusive, so the range from 2 to 4 removes seconds 2, 3 and 4.
  struct Case {
    const char* name;
    util::Time begin, end;
    std::vector<int> left;  // seconds of the events that stay
  } cases[] = {
      {"both zero", {}, {}, {}},
      {"both set", At(2), At(4), {1, 5}},
      {"only begin", At(3), {}, {1, 2}},
      {"only end", {}, At(3), {4, 5}},
  };
  for (const auto& c : cases) {
    ASSERT_FALSE(Exec("DELETE FROM events"));
    for (int s = 1; s <= 5; ++s) Stored(At(s), "c", 1, 0);
    ASSERT_FALSE(model->ClearEvents(c.begin, c.end)) << c.name;
    auto left = model->GetEvents(nullptr, At(0), At(10));
    ASSERT_FALSE(left.err);
    std::vector<int> seconds;
    // Inserting at the front turns the newest-first list into ascending order. Each time becomes
    // its offset in whole seconds, so At(4) gives 4.
    for (const auto& e : left.value)
      seconds.insert(seconds.begin(),
                     static_cast<int>((e->Time.UnixNano() - At(0).UnixNano()) / 1000000000));
    EXPECT_EQ(seconds, c.left) << c.name;
  }
}

// A pool whose operations time out after 300 ms must give up on an insert while another session
// holds an exclusive lock on the events table.
TEST_F(SchemeRecordsTest, AnOperationEndsAtItsDeadlineWhenTheTableIsLocked) {
  auto short_pool =
      db::Pool::Open(::velmor::testing::TestDatabase::Get()->DSN() + " password=hunter2",
                     {.max_connections = 2, .timeout = 300ms, .setup = {}});
  ASSERT_TRUE(short_pool);
  Pgsql hurried(*short_pool, kAdminPassword);
  // Another session holds the table.
  auto locker = db::Pool::Open(::velmor::testing::TestDatabase::Get()->DSN(),
                               {.max_connections = 1, .timeout = 20s, .setup = {}});
  ASSERT_TRUE(locker);
  // The lock is taken on its own thread and held for five seconds, long past the pool's timeout.
  std::thread holder([&] {
    (void)(*locker)->Script(db::After(20s),
                            "BEGIN; LOCK TABLE events IN ACCESS EXCLUSIVE MODE; "
                            "SELECT pg_sleep(5); COMMIT;");
  });
  // Polls up to 200 times, 50 ms apart, until the lock shows as granted, so the insert below meets
  // a held lock instead of racing to take the table first.
  for (int i = 0; i < 200; ++i) {
    if (Count("SELECT count(*) FROM pg_locks WHERE relation = 'events'::regclass AND granted "
              "AND mode = 'AccessExclusiveLock'") == 1) {
      break;
    }
    std::this_thread::sleep_for(50ms);
  }
  Event e;
  e.Time = util::Time::Now();
  e.Type = "alarm";
  e.CircleID = "c";
  const auto start = db::Clock::now();
  auto err = hurried.PutEvent(e);
  const auto took = db::Clock::now() - start;
  // Joining before the checks lets the lock be released and the thread end before any check can
  // fail the test.
  holder.join();
  ExpectDatabaseError(err, "unable to insert new Event: timeout");
  EXPECT_LT(took, 4s);  // the lock is held 5 s; only a hang would come near that
  // Once the lock is gone, the same event is written through the normal model, so the failure came
  // from the lock alone.
  EXPECT_FALSE(model->PutEvent(e));
}

}  // namespace
}  // namespace velmor::types::model
