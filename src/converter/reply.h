#pragma once
// A device's answer to one Command, as the session received it.
//
// Usual use by a driver: r = circle.Send(cmd); if (r.Error()) fail with it;
// then r.Check(); then r.DecodeAsByteSlice() gives the command ID followed by
// the body.
#include <memory>
#include <string>
#include <utility>

#include "converter/command.h"
#include "converter/frame.h"
#include "verrors/verrors.h"

namespace velmor::converter {

class Circle;

class Reply {
 public:
  Reply() = default;
  // A reply from session `cnv` (may be empty) to `cmd`.
  Reply(std::weak_ptr<Circle> cnv, converter::Command cmd)
      : cnv_(std::move(cnv)), cmd_(std::move(cmd)) {}

  // Setters that chain.
  Reply& Fail(verrors::Error err) & {
    err_ = std::move(err);
    return *this;
  }
  Reply&& Fail(verrors::Error err) && { return std::move(Fail(std::move(err))); }
  Reply& Data(Bytes data) & {
    data_ = std::move(data);
    return *this;
  }
  Reply&& Data(Bytes data) && { return std::move(Data(std::move(data))); }

  const verrors::Error& Error() const { return err_; }
  const converter::Command& Command() const { return cmd_; }
  // The session that produced the reply, while it exists.
  std::shared_ptr<Circle> Cnv() const { return cnv_.lock(); }
  // A copy of the frame as received, from the start character to the CR.
  Bytes Raw() const { return data_; }
  // The frame as text without surrounding white space.
  std::string String() const;

  // No error, data present, and data starting with "!".
  bool IsSuccessful() const;

  // Errors, in the order checked: "empty reply from device"; "unsuccessful
  // answer from device" ("reply: (%s)") for an error or a frame not starting
  // with "!"; those of DecodeAsByteSlice; "unexpected answer" when the frame
  // has no command ID or answers another command ID.
  verrors::Error Check() const;

  // Decodes the frame after its start character as hex pairs and verifies the
  // check byte. Returns the command ID followed by the body. Errors: "no reply"
  // for a non-hex character, "decode failed" for an odd digit count (bytes
  // decoded so far are returned), "bad CRC" ("unexpected CRC %d, expected %d")
  // with the bytes without the check byte.
  std::pair<Bytes, verrors::Error> DecodeAsByteSlice() const;

  // A reply frame for this reply's command carrying `data` as body: "!" when
  // `success`, else "?"; the command's ID (255 for the ring check).
  Bytes Encode(bool success) const;

 private:
  verrors::Fields SourceFields() const;

  Bytes data_;
  verrors::Error err_;
  std::weak_ptr<Circle> cnv_;
  converter::Command cmd_;
};

}  // namespace velmor::converter
