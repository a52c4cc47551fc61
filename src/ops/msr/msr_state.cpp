/*
 * Turns the MSR state file's JSON text into a SavedMsr and back. Parsing moves one json::Reader
 * cursor through nested readers (the record, each register with its CPU/value pairs, each
 * consumer), all built on read_record for records in object or array form and on read_sequence for
 * lists, with scalar helpers that check kind and range. parse_saved_msr then requires nothing
 * after the record and checks every address with is_tuned_register. saved_msr_to_json writes the
 * same record in object form. reap_gone_consumers and the message helper serve the callers that
 * rewrite or remove the file.
 */
#include "ops/msr/msr_state.h"

// msr.json decides what a root process writes into the registers of every
// CPU, so its reader accepts exactly the record and nothing looser: every
// field is checked for kind and range as it is read, the first fault ends the
// reading with its position, and a register outside the five tuned ones is
// refused once the whole text has been read. The reader never recurses on
// the file's nesting, however deep.

#include <array>
#include <span>

#include "json/indented.h"
#include "json/reader.h"
#include "json/text_file.h"
#include "log.h"
#include "ops/msr/register.h"
#include "os_error.h"
#include "text.h"

namespace sorrelkin::msr {

namespace {

using json::Reader;
using json::ReadError;
using json::ValueKind;

// The ranges read_unsigned is given: kU32Max for register addresses and pids, kU64Max for
// saved_at, CPU numbers and values.
constexpr std::uint64_t kU32Max = 0xffffffff;
constexpr std::uint64_t kU64Max = 0xffffffffffffffff;

// The position is wherever the cursor stands when the error is made, so it depends on how much has
// been read by then.
ReadError error_here(const Reader& reader, std::string text) {
  return ReadError{std::move(text), reader.index};
}

// The wrong kind of value at the cursor: the whole value is read, so the
// position is the end of the offending value.
ReadError invalid_type(Reader& reader, std::string_view expected) {
  // The offending value is consumed to describe it; if even that fails, the describing error is
  // returned in place of the type error.
  Result<std::string, ReadError> found = json::read_and_describe(reader);
  if (!found.ok()) return std::move(found).error();
  return error_here(reader, "invalid type: " + found.value() + ", expected " + std::string(expected));
}

// An integer 0 to max; anything else is an invalid type or value.
Result<std::uint64_t, ReadError> read_unsigned(Reader& reader, std::uint64_t max,
                                               std::string_view expected) {
  // The kind is peeked first so that a string or array here reports "invalid type" with the
  // expected name instead of a number-parsing error.
  Result<ValueKind, ReadError> kind = json::peek_value(reader);
  if (!kind.ok()) return fail(std::move(kind).error());
  if (kind.value() != ValueKind::Number) return fail(invalid_type(reader, expected));
  Result<json::Number, ReadError> number = json::read_number(reader);
  if (!number.ok()) return fail(std::move(number).error());
  const json::Number& n = number.value();
  const auto invalid = [&](std::string_view what) {
    return error_here(reader, std::string(what) + ": " + json::describe_number(n) +
                                  ", expected " + std::string(expected));
  };
  // With max kU32Max, 4294967296 gives "invalid value"; -1 also gives "invalid value", since it is
  // a number of the wrong sign; 1.5 gives "invalid type", since a float is never an integer here.
  switch (n.kind) {
    case json::Number::Kind::Unsigned:
      if (n.unsigned_value > max) return fail(invalid("invalid value"));
      return n.unsigned_value;
    case json::Number::Kind::Negative:
      return fail(invalid("invalid value"));
    case json::Number::Kind::Float:
      return fail(invalid("invalid type"));
  }
  // Reached only if json::Number::Kind gains a kind that the switch does not list.
  panic("unknown JSON number kind");
}

Result<std::string, ReadError> read_text(Reader& reader) {
  Result<ValueKind, ReadError> kind = json::peek_value(reader);
  if (!kind.ok()) return fail(std::move(kind).error());
  if (kind.value() != ValueKind::String) return fail(invalid_type(reader, "a string"));
  return json::read_string(reader);
}

// A string, or null for none.
Result<std::optional<std::string>, ReadError> read_optional_text(Reader& reader) {
  Result<ValueKind, ReadError> kind = json::peek_value(reader);
  if (!kind.ok()) return fail(std::move(kind).error());
  // Null is consumed and becomes an empty optional; any other kind goes to read_text, so a number
  // here reports "expected a string".
  if (kind.value() == ValueKind::Null) {
    Result<void, ReadError> null = json::read_null(reader);
    if (!null.ok()) return fail(std::move(null).error());
    return std::optional<std::string>();
  }
  Result<std::string, ReadError> text = read_text(reader);
  if (!text.ok()) return fail(std::move(text).error());
  return std::optional<std::string>(std::move(text).value());
}

// An array of any length, read_element(reader) called at each element.
template <class ReadElement>
Result<void, ReadError> read_sequence(Reader& reader, const ReadElement& read_element) {
  Result<ValueKind, ReadError> kind = json::peek_value(reader);
  if (!kind.ok()) return fail(std::move(kind).error());
  if (kind.value() != ValueKind::Array) return fail(invalid_type(reader, "a sequence"));
  Result<void, ReadError> entered = json::enter_array(reader);
  if (!entered.ok()) return entered;
  bool first = true;
  while (true) {
    Result<bool, ReadError> more = json::next_element(reader, first);
    if (!more.ok()) return fail(std::move(more).error());
    if (!more.value()) return {};
    // The first element that fails ends the whole sequence with its error; no later element is
    // looked at.
    Result<void, ReadError> element = read_element(reader);
    if (!element.ok()) return element;
  }
}

// What a record looks like to the reader: its fields in declared order, the
// first `required` of them required and the rest optional.
struct RecordShape {
  std::string_view expecting;   // "struct SavedMsr"
  std::string_view count_text;  // "struct SavedMsr with 4 elements"
  std::span<const std::string_view> fields;
  // Fields at index below this are required. SavedMsr has 3, so consumers may be absent; Consumer
  // has 1, so started may be absent.
  std::size_t required = 0;
  bool object_form = true;  // a pair has only the array form
};

// One record in object or array form; read_field(reader, i) reads the value
// of field i at the cursor. Optional fields not given keep the record's
// defaults.
template <class ReadField>
Result<void, ReadError> read_record(Reader& reader, const RecordShape& shape,
                                    const ReadField& read_field) {
  Result<ValueKind, ReadError> kind = json::peek_value(reader);
  if (!kind.ok()) return fail(std::move(kind).error());

  // Array form matches values to fields by position. A pair [3] ends at i = 1 with required 2,
  // giving "invalid length 1, expected a tuple of size 2"; a SavedMsr array of three values ends
  // at i = 3, which is allowed, and consumers keeps its default.
  if (kind.value() == ValueKind::Array) {
    Result<void, ReadError> entered = json::enter_array(reader);
    if (!entered.ok()) return entered;
    bool first = true;
    for (std::size_t i = 0; i < shape.fields.size(); ++i) {
      Result<bool, ReadError> more = json::next_element(reader, first);
      if (!more.ok()) return fail(std::move(more).error());
      if (!more.value()) {
        if (i < shape.required) {
          return fail(error_here(reader, "invalid length " + std::to_string(i) + ", expected " +
                                             std::string(shape.count_text)));
        }
        return {};
      }
      Result<void, ReadError> field = read_field(reader, i);
      if (!field.ok()) return field;
    }
    // Once every field is read, one more step must find the closing bracket; the pair [1, 2, 3]
    // fails here.
    Result<bool, ReadError> more = json::next_element(reader, first);
    if (!more.ok()) return fail(std::move(more).error());
    // An element beyond the last field: its first byte was looked at.
    if (more.value()) return fail(ReadError{"trailing characters", reader.index + 1});
    return {};
  }

  // A pair written as an object lands here too, since its shape has no object form.
  if (kind.value() != ValueKind::Object || !shape.object_form) {
    return fail(invalid_type(reader, shape.expecting));
  }
  Result<void, ReadError> entered = json::enter_object(reader);
  if (!entered.ok()) return entered;
  // Four flags cover the largest shape (SavedMsr); the panic guards a shape with more fields than
  // that.
  std::array<bool, 4> seen{};
  if (shape.fields.size() > seen.size()) panic("a record with more fields than the reader keeps");
  bool first = true;
  std::string name;
  std::size_t name_end = 0;
  while (true) {
    Result<bool, ReadError> more = json::next_member(reader, first, name, name_end);
    if (!more.ok()) return fail(std::move(more).error());
    if (!more.value()) break;
    std::size_t index = 0;
    while (index < shape.fields.size() && shape.fields[index] != name) ++index;
    if (index == shape.fields.size()) {
      Result<void, ReadError> skipped = json::skip_value(reader);
      if (!skipped.ok()) return skipped;
      continue;
    }
    // A repeated name fails at name_end before its value is read, so the first value given is
    // never overwritten.
    if (seen[index]) return fail(ReadError{"duplicate field `" + name + "`", name_end});
    seen[index] = true;
    Result<void, ReadError> field = read_field(reader, index);
    if (!field.ok()) return field;
  }
  // Required fields are checked only after the closing brace, so a missing one reports the end of
  // the object as its position.
  for (std::size_t i = 0; i < shape.required; ++i) {
    if (!seen[i]) {
      return fail(error_here(reader, "missing field `" + std::string(shape.fields[i]) + "`"));
    }
  }
  return {};
}

// The declared order fixes the positions of the array form and matches the order saved_msr_to_json
// writes.
constexpr std::array<std::string_view, 4> kSavedMsrFields = {"saved_at", "preset", "registers",
                                                             "consumers"};
constexpr std::array<std::string_view, 2> kSavedRegisterFields = {"addr", "values"};
constexpr std::array<std::string_view, 2> kConsumerFields = {"pid", "started"};
constexpr std::array<std::string_view, 2> kPairFields = {"cpu", "value"};

constexpr RecordShape kSavedMsrShape{"struct SavedMsr", "struct SavedMsr with 4 elements",
                                     kSavedMsrFields, 3};
constexpr RecordShape kSavedRegisterShape{"struct SavedRegister",
                                          "struct SavedRegister with 2 elements",
                                          kSavedRegisterFields, 2};
constexpr RecordShape kConsumerShape{"struct Consumer", "struct Consumer with 2 elements",
                                     kConsumerFields, 1};
// Pairs take only the array form, so both texts name the same expected shape.
constexpr RecordShape kPairShape{"a tuple of size 2", "a tuple of size 2", kPairFields, 2, false};

Result<void, ReadError> read_pair(Reader& reader, CpuValue& pair) {
  // Field 0 is the CPU and field 1 the value; both allow the full u64 range, and "usize" and "u64"
  // only change the message.
  return read_record(reader, kPairShape, [&](Reader& r, std::size_t field) -> Result<void, ReadError> {
    Result<std::uint64_t, ReadError> number =
        read_unsigned(r, kU64Max, field == 0 ? "usize" : "u64");
    if (!number.ok()) return fail(std::move(number).error());
    (field == 0 ? pair.cpu : pair.value) = number.value();
    return {};
  });
}

Result<void, ReadError> read_saved_register(Reader& reader, SavedRegister& saved) {
  return read_record(reader, kSavedRegisterShape, [&](Reader& r, std::size_t field) -> Result<void, ReadError> {
    if (field == 0) {
      Result<std::uint64_t, ReadError> addr = read_unsigned(r, kU32Max, "u32");
      if (!addr.ok()) return fail(std::move(addr).error());
      // The cast cannot drop bits: read_unsigned has already refused anything above kU32Max.
      saved.addr = static_cast<std::uint32_t>(addr.value());
      return {};
    }
    return read_sequence(r, [&](Reader& element) -> Result<void, ReadError> {
      // The element is appended first and read in place; if reading fails, parse_saved_msr
      // discards the whole record anyway.
      saved.values.emplace_back();
      return read_pair(element, saved.values.back());
    });
  });
}

Result<void, ReadError> read_consumer(Reader& reader, Consumer& consumer) {
  return read_record(reader, kConsumerShape, [&](Reader& r, std::size_t field) -> Result<void, ReadError> {
    if (field == 0) {
      Result<std::uint64_t, ReadError> pid = read_unsigned(r, kU32Max, "u32");
      if (!pid.ok()) return fail(std::move(pid).error());
      consumer.pid = static_cast<std::uint32_t>(pid.value());
      return {};
    }
    // A null started becomes an empty optional, the same as leaving the field out.
    Result<std::optional<std::string>, ReadError> started = read_optional_text(r);
    if (!started.ok()) return fail(std::move(started).error());
    consumer.started = std::move(started).value();
    return {};
  });
}

Result<void, ReadError> read_saved_msr(Reader& reader, SavedMsr& saved) {
  return read_record(reader, kSavedMsrShape, [&](Reader& r, std::size_t field) -> Result<void, ReadError> {
    switch (field) {
      case 0: {
        Result<std::uint64_t, ReadError> at = read_unsigned(r, kU64Max, "u64");
        if (!at.ok()) return fail(std::move(at).error());
        saved.saved_at = at.value();
        return {};
      }
      case 1: {
        Result<std::string, ReadError> preset = read_text(r);
        if (!preset.ok()) return fail(std::move(preset).error());
        saved.preset = std::move(preset).value();
        return {};
      }
      case 2:
        return read_sequence(r, [&](Reader& element) -> Result<void, ReadError> {
          saved.registers.emplace_back();
          return read_saved_register(element, saved.registers.back());
        });
      // Index 3, consumers, is the only field left once 0 to 2 are handled.
      default:
        return read_sequence(r, [&](Reader& element) -> Result<void, ReadError> {
          saved.consumers.emplace_back();
          return read_consumer(element, saved.consumers.back());
        });
    }
  });
}

}  // namespace

std::string saved_msr_to_json(const SavedMsr& saved) {
  // Written as it goes, without a tree of values first: the registers hold a
  // value for every CPU.
  std::size_t value_count = 0;
  // The pair count only sizes the reservation below.
  for (const SavedRegister& reg : saved.registers) value_count += reg.values.size();
  json::IndentedWriter out;
  // Room for every pair at its longest (two twenty-digit numbers on lines of
  // their own take about 85 bytes), so that the text is not copied over and
  // over as it grows.
  out.text.reserve(256 + 96 * value_count);
  json::open_object(out);
  json::write_name(out, "saved_at");
  json::write_number(out, saved.saved_at);
  json::write_name(out, "preset");
  json::write_string(out, saved.preset);
  json::write_name(out, "registers");
  json::open_array(out);
  for (const SavedRegister& reg : saved.registers) {
    json::open_object(out);
    json::write_name(out, "addr");
    json::write_number(out, reg.addr);
    json::write_name(out, "values");
    json::open_array(out);
    for (const CpuValue& pair : reg.values) {
      // Each pair is written as a two-element array, the only form read_pair accepts.
      json::open_array(out);
      json::write_number(out, pair.cpu);
      json::write_number(out, pair.value);
      json::close_array(out);
    }
    json::close_array(out);
    json::close_object(out);
  }
  json::close_array(out);
  json::write_name(out, "consumers");
  json::open_array(out);
  for (const Consumer& consumer : saved.consumers) {
    json::open_object(out);
    json::write_name(out, "pid");
    json::write_number(out, consumer.pid);
    json::write_started_field(out, consumer.started);
    json::close_object(out);
  }
  json::close_array(out);
  json::close_object(out);
  return std::move(out.text);
}

// The tuned-register check runs only after the whole text has read cleanly, so a syntax fault
// anywhere is reported before an unknown address.
Result<SavedMsr> parse_saved_msr(std::string_view text) {
  Reader reader{.text = text};
  SavedMsr saved;
  Result<void, ReadError> read = read_saved_msr(reader, saved);
  // finish runs only after the record has read, and fails on anything after it other than what it
  // allows at the end.
  if (read.ok()) read = json::finish(reader);
  if (!read.ok()) {
    return fail("the MSR state file is not readable: " + json::describe_read_error(text, read.error()));
  }
  // One address outside the tuned set refuses the entire file, with format_hex naming that
  // address; no partial record is returned.
  for (const SavedRegister& reg : saved.registers) {
    if (!is_tuned_register(reg.addr)) {
      return fail("the MSR state file names " + format_hex(reg.addr) +
                  ", not a register the presets tune; refused");
    }
  }
  return saved;
}

// An empty optional means the file is absent, which the restore path treats as nothing to restore.
Result<std::optional<std::string>> read_msr_state_text(const std::string& state_file) {
  return json::read_json_file(state_file);
}

// Builds a new list in the original order; only an entry whose liveness is Gone is dropped and
// logged, and every other answer keeps it.
void reap_gone_consumers(const std::string& root, std::vector<Consumer>& consumers) {
  std::vector<Consumer> staying;
  for (Consumer& consumer : consumers) {
    if (consumer_liveness(root, consumer) == Liveness::Gone) {
      log_message("msr: consumer " + format_consumer(consumer) +
                  " is gone (no such process); its entry is reaped");
    } else {
      staying.push_back(std::move(consumer));
    }
  }
  consumers = std::move(staying);
}

// Used once every value has been written back but unlinking the state file failed; errnum is the
// errno saved right after that unlink.
std::string state_not_removed_message(const std::string& state_file, int errnum) {
  return "values restored but " + state_file + " not removed: " + os_error_text(errnum);
}

}  // namespace sorrelkin::msr
