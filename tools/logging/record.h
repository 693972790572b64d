// The pieces a log record passes through on its way out: the record itself, the formatter that
// turns it into a line, the outputs that receive it, and the byte sinks they write to.
//
// A record lives for one logging call. The outputs run one after the other in the calling
// thread; each asks the record for its line, which the formatter chain builds on the first
// request and the record keeps, so every output writes the same bytes and a record is formatted
// once however many outputs it reaches.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tools/context/context.h"
#include "tools/errors/errors.h"
#include "tools/logging/text.h"

namespace tools::logging {

struct Field {
  std::string key;
  std::string value;  // values of other types are held in their printed form
};

// Kept sorted by key, one field per key.
using Fields = std::vector<Field>;

// Sets `key` in a sorted field list, replacing a field of the same key.
void SetField(Fields& fields, std::string_view key, std::string value);
// The value of `key` in a sorted field list, or null.
const std::string* FindField(const Fields& fields, std::string_view key);

class Formatter;

class Record {
 public:
  using Time = std::chrono::system_clock::time_point;

  Record(const Formatter& formatter, const Fields& fields, const Context* context,
         std::optional<Time> time, Level level, std::string_view message)
      : formatter_(formatter),
        fields_(fields),
        context_(context),
        time_(time),
        level_(level),
        message_(message) {}
  Record(const Record&) = delete;
  Record& operator=(const Record&) = delete;

  // The fields of the entry that made the record.
  const Fields& EntryFields() const { return fields_; }
  // Fields added while formatting; they take the place of entry fields with the same key.
  const Fields& AddedFields() const { return added_; }
  // The effective value of `key`: an added field first, then an entry field.
  const std::string* Find(std::string_view key) const;
  void Set(std::string_view key, std::string value) {
    if (added_.empty()) added_.reserve(4);  // the formatter chain adds three
    SetField(added_, key, std::move(value));
  }

  // The request context the record was logged with; null when none.
  const Context* GetContext() const { return context_; }
  // None only for an entry that is formatted without being logged (Entry::Bytes).
  std::optional<Time> GetTime() const { return time_; }
  Level GetLevel() const { return level_; }
  std::string_view Message() const { return message_; }

  // The formatted line, built on the first call and kept. An error of the formatter chain is
  // returned on every call.
  Result<std::string_view> Bytes();

 private:
  const Formatter& formatter_;
  const Fields& fields_;
  const Context* context_;
  std::optional<Time> time_;
  Level level_;
  std::string_view message_;
  Fields added_;
  std::string line_;
  std::optional<Status> formatted_;
};

class Formatter {
 public:
  virtual ~Formatter() = default;
  // Appends the record's line to `out`. On error `out` keeps whatever bytes were produced.
  virtual Status Format(Record& record, std::string& out) const = 0;
};

// One destination of every emitted record (log file, standard output, the broker). Each fails
// on its own: an error keeps the record from this output only.
class Output {
 public:
  virtual ~Output() = default;
  virtual Status Fire(Record& record) = 0;
  // Writes out what the output still holds of earlier records.
  virtual void Flush() {}
};

// A byte destination that takes one record's line per call and writes it with one write, or
// holds it for a while (hooks::BufferedSink) until it writes it or Flush asks for it.
class ByteSink {
 public:
  virtual ~ByteSink() = default;
  virtual Status Write(std::string_view bytes) = 0;
  virtual Status Flush() { return {}; }
};

}  // namespace tools::logging
