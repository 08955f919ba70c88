/*
 * Tests the multipart form reader through its three entry points: MultipartBoundary takes the
 * boundary from a Content-Type, FirstFormFile parses a whole body held in memory and returns the
 * first part that has a filename, and StreamFirstFormFile pulls the body from a source callback
 * and pushes the file bytes to a writer callback. MultipartReader is also driven directly. It is
 * fed in pieces and then finished, and it calls part, data and part_end in that order for each
 * part. Error texts are compared exactly, and so is whether a failure comes back wrapped as a
 * parse-data error or unchanged.
 */
#include "processors/api/multipart.h"

#include <gtest/gtest.h>

#include <random>

namespace velmor::processors::api {
namespace {

// The boundary "XyZ" matches the delimiters that Body writes, so every whole-body test pairs this
// type with Body's output.
constexpr std::string_view kType = "multipart/form-data; boundary=XyZ";

// The body holds a preamble, a plain field "note" with no filename, the file field "f" around
// `file`, a second file field "g", then the closing delimiter and an epilogue. Since "f" is the
// first part with a filename, FirstFormFile must return exactly `file`. The CR LF before each
// delimiter belongs to the delimiter and not to the part content.
std::string Body(std::string_view file) {
  return "preamble\r\n--XyZ\r\nContent-Disposition: form-data; name=\"note\"\r\n\r\nnot a file\r\n"
         "--XyZ\r\nContent-Disposition: form-data; name=\"f\"; filename=\"options_c_1.json\"\r\n"
         "Content-Type: application/json\r\n\r\n" +
         std::string(file) +
         "\r\n--XyZ\r\nContent-Disposition: form-data; name=\"g\"; "
         "filename=\"second.json\"\r\n\r\nsecond\r\n"
         "--XyZ--\r\nepilogue";
}

// Per the cases, the media type and the parameter name match without regard to case, and the
// boundary may follow other parameters. A quoted value may hold spaces and semicolons. Another
// multipart subtype, a missing, empty or unclosed value, or a 71-character value all give no
// boundary.
TEST(Multipart, BoundaryFromContentType) {
  struct Case {
    std::string type;  // one case is built at run time
    std::optional<std::string> boundary;
  } cases[] = {
      {"multipart/form-data; boundary=abc", "abc"},
      {"Multipart/Form-Data;boundary=\"a b;c\"", "a b;c"},
      {"multipart/form-data; charset=x; BOUNDARY=q", "q"},
      {"multipart/mixed; boundary=abc", std::nullopt},
      {"multipart/form-data", std::nullopt},
      {"multipart/form-data; boundary=", std::nullopt},
      {"multipart/form-data; boundary=\"open", std::nullopt},
      {"multipart/form-data; boundary=" + std::string(71, 'b'), std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(MultipartBoundary(c.type), c.boundary) << c.type;
}

// The file content starts a delimiter and then breaks it off, once with an extra "z" and once
// after "Xy\r". A reader that cut the file at a partial match, or lost its place in a match that
// crosses a piece edge, would shorten or split the file.
TEST(Multipart, FirstFileFieldWholeWhateverTheChunking) {
  // File content that holds pieces of the delimiter without being one.
  const std::string file = "{\"a\":1}\r\n--XyZz\r\n--Xy\r-";
  const std::string body = Body(file);
  // 1 << 20 is a cap of 1 MiB, far above this body's size, so only the parsing is under test here.
  auto got = FirstFormFile(kType, body, 1 << 20);
  ASSERT_TRUE(got.has_value()) << got.error().String();
  EXPECT_EQ(*got, file);

  // Piece sizes from 1 to 7 bytes, the length of "\r\n--XyZ", make each delimiter straddle piece
  // edges at shifting offsets.
  for (std::size_t chunk = 1; chunk <= 7; ++chunk) {
    std::vector<std::string> parts;
    std::string current;
    // The reader takes the bare boundary rather than the Content-Type. The callbacks build
    // "name=filename:" followed by the data and store the result at part_end. The preamble and the
    // epilogue must produce nothing.
    MultipartReader reader(
        "XyZ", 1 << 20,
        {.part = [&](const MultipartPart& p) { current = p.name + "=" + p.filename + ":"; },
         .data = [&](std::string_view d) { current.append(d); },
         .part_end = [&] { parts.push_back(current); }});
    for (std::size_t i = 0; i < body.size(); i += chunk) {
      // Feed returns an error value that tests false on success, so any error stops this chunking
      // at once.
      ASSERT_FALSE(reader.Feed(std::string_view(body).substr(i, chunk)));
    }
    // Finish comes after the last piece; a body that lacks its closing delimiter can only be
    // noticed here.
    ASSERT_FALSE(reader.Finish());
    // The field "note" has an empty filename, hence "note=:". All three parts must come out whole
    // whatever the piece size.
    EXPECT_EQ(parts, (std::vector<std::string>{"note=:not a file", "f=options_c_1.json:" + file,
                                               "g=second.json:second"}))
        << "chunk " << chunk;
  }
}

// The error prefix tells which stage failed. Boundary, size, truncation and header problems all
// give "unable to parse multipart form". A body that parses but has no part with a filename gives
// "unable to get multipart form file". Every case must also carry the parse-data error type.
TEST(Multipart, Failures) {
  struct Case {
    std::string_view name;
    std::string type;
    std::string body;
    // The byte limit passed to FirstFormFile. The "over the cap" body is about 2 KB, above its
    // 1000-byte cap.
    std::size_t cap;
    std::string message;
  } cases[] = {
      {"no boundary", "multipart/form-data", Body("x"), 1 << 20,
       "unable to parse multipart form: no multipart boundary param in Content-Type"},
      {"over the cap", std::string(kType), Body(std::string(2000, 'x')), 1000,
       "unable to parse multipart form: multipart: message too large"},
      {"cut off", std::string(kType), Body("x").substr(0, 120), 1 << 20,
       "unable to parse multipart form: multipart: unexpected end of body"},
      {"no file field", std::string(kType),
       "--XyZ\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\nv\r\n--XyZ--", 1 << 20,
       "unable to get multipart form file: http: no such file"},
      {"bad header", std::string(kType), "--XyZ\r\nnonsense\r\n\r\nv\r\n--XyZ--", 1 << 20,
       "unable to parse multipart form: multipart: malformed part header"},
      {"endless header", std::string(kType), "--XyZ\r\nX: " + std::string(20000, 'h'), 1 << 20,
       "unable to parse multipart form: multipart: part header too large"},
  };
  for (const auto& c : cases) {
    auto got = FirstFormFile(c.type, c.body, c.cap);
    ASSERT_FALSE(got.has_value()) << c.name;
    EXPECT_EQ(got.error().String(), c.message) << c.name;
    // A non-null AsVelmorError means a typed error came back rather than a plain text one, so
    // IsType can be checked.
    ASSERT_NE(got.error().AsVelmorError(), nullptr);
    EXPECT_TRUE(got.error().AsVelmorError()->IsType(verrors::kParseDataError));
  }
}

// The source callback gets a sink, pushes the body to it in 333-byte pieces, and stops at the
// first error the sink returns. StreamFirstFormFile reports the field name, the filename and the
// number of file bytes that went to the writer.
TEST(Multipart, StreamedFirstFileAndWhoseErrorItIs) {
  // At 100000 bytes the file spans about 300 source pieces, so the writer is called many times.
  const std::string file(100000, 'z');
  const std::string body = Body(file);
  // The body in pieces of 333 bytes; the file comes out in pieces too.
  auto pieces = [&](const BytesSink& sink) {
    for (std::size_t i = 0; i < body.size(); i += 333) {
      // Passing the sink's error back out lets the streamer stop the source as soon as it has a
      // reason to.
      if (auto err = sink(std::string_view(body).substr(i, 333))) return err;
    }
    // A default-constructed Error means success.
    return verrors::Error();
  };
  std::string got;
  auto ok = StreamFirstFormFile(kType, pieces, [&](std::string_view d) {
    got.append(d);
    return verrors::Error();
  });
  ASSERT_TRUE(ok.has_value()) << ok.error().String();
  EXPECT_EQ(got, file);
  // The field is "f" rather than "note", because the first part has no filename and is skipped.
  EXPECT_EQ(ok->field, "f");
  EXPECT_EQ(ok->filename, "options_c_1.json");
  EXPECT_EQ(ok->size, file.size());

  // The writer's failure stops the reading and comes back as it is.
  int calls = 0;
  // The writer fails on its first call. `calls` staying at 1 shows that no data is delivered after
  // a writer failure.
  auto full = StreamFirstFormFile(kType, pieces, [&](std::string_view) {
    ++calls;
    return verrors::Error::Plain("no space left on device");
  });
  ASSERT_FALSE(full.has_value());
  // The writer's error comes back with no "unable to parse" prefix, unlike the source's error
  // below.
  EXPECT_EQ(full.error().String(), "no space left on device");
  EXPECT_EQ(calls, 1);
  // The body's failure is a form that does not parse.
  auto cut = StreamFirstFormFile(
      kType, [](const BytesSink&) { return verrors::Error::Plain("http: request body too large"); },
      [](std::string_view) { return verrors::Error(); });
  // A failing source is wrapped with the parse prefix and typed as a parse-data error, so callers
  // can tell a bad upload from a failed write.
  ASSERT_FALSE(cut.has_value());
  EXPECT_EQ(cut.error().String(), "unable to parse multipart form: http: request body too large");
  ASSERT_NE(cut.error().AsVelmorError(), nullptr);
  EXPECT_TRUE(cut.error().AsVelmorError()->IsType(verrors::kParseDataError));
}

// Hostile input: random bytes, and valid bodies with random damage, fed in
// random pieces. Nothing may crash or read out of range (run under ASan),
// and nothing handed out may exceed what was fed.
TEST(Multipart, HostileInputNeverCrashes) {
  // A fixed seed makes every run use the same inputs, so a failure repeats.
  std::mt19937 rng(20261216);
  // The alphabet uses delimiter, header and quoting characters, so random bodies often come close
  // to valid syntax.
  const std::string alphabet = "-\r\nXyZ:;=\" abc";
  const std::string valid = Body("{\"k\":\"v\"}");
  for (int round = 0; round < 3000; ++round) {
    std::string body;
    // Even rounds build up to 299 random alphabet bytes. Odd rounds damage the valid body at least
    // once, by overwriting a byte with any value, erasing up to 7 bytes, or inserting up to 7
    // copies of one alphabet character.
    if (round % 2 == 0) {
      body.resize(rng() % 300);
      for (auto& c : body) c = alphabet[rng() % alphabet.size()];
    } else {
      body = valid;
      for (int k = 0; k < 1 + static_cast<int>(rng() % 5); ++k) {
        // `body` is never empty here: `valid` is not, and the guard below refills it, so the
        // modulo cannot divide by zero.
        const auto at = rng() % body.size();
        switch (rng() % 3) {
          case 0:
            body[at] = static_cast<char>(rng());
            break;
          case 1:
            // std::string::erase stops at the end of the string, so an erase near the end removes
            // fewer bytes.
            body.erase(at, rng() % 8);
            break;
          default:
            body.insert(at, std::string(rng() % 8, alphabet[rng() % alphabet.size()]));
        }
        // Keeps the body non-empty for the next `rng() % body.size()`.
        if (body.empty()) body = "-";
      }
    }
    std::size_t handed = 0;
    // A 4096-byte cap lets some damaged bodies hit the size limit as well.
    MultipartReader reader("XyZ", 4096,
                           {.part = [](const MultipartPart&) {},
                            .data = [&](std::string_view d) { handed += d.size(); },
                            .part_end = [] {}});
    for (std::size_t i = 0; i < body.size();) {
      // Pieces of 1 to 40 bytes. substr cuts the last piece short at the end of the body.
      const std::size_t n = 1 + rng() % 40;
      // Feeding stops at the first error.
      if (reader.Feed(std::string_view(body).substr(i, n))) break;
      i += n;
    }
    (void)reader.Finish();
    // The data callback may only pass on bytes it took from the input, so the total handed out can
    // never exceed the body's length.
    EXPECT_LE(handed, body.size());
    (void)FirstFormFile(kType, body, 4096);
  }
}

}  // namespace
}  // namespace velmor::processors::api
