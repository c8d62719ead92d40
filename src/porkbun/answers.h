#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "json/reader.h"
#include "shown.h"

namespace porkbun {

/// Gives back the memory of `text` when it holds more than a MiB, keeping its value otherwise.
/// A reader's buffer serves the next value: one huge value must not keep its memory for the
/// rest of the answer.
void dropIfLarge(std::string& text);

/// The members of a record that the program reads.
enum class Member : unsigned char { type, content, name, id, prio, notes, ttl };

/// Takes the elements of a retrieve answer's "records" array one by one, as they are read.
class RecordSink {
 public:
  virtual ~RecordSink() = default;
  /// A "records" member begins: of "records" given twice the last counts, so whatever came from
  /// an earlier one is void.
  virtual void restart() = 0;
  /// Whether `member` is of any use here: the members it is not are skipped unread. Asked once,
  /// before the answer is read.
  virtual bool reads(Member /*member*/) const { return true; }
  /// Member `member` of the object element being read has a value of `kind`; `text` holds it
  /// when it is a string, and may be taken (swapped out). Of a member given twice, both come.
  virtual void member(Member member, json::Kind kind, std::string& text) = 0;
  /// Element `index` of "records", of `kind`, has been read whole.
  virtual void element(size_t index, json::Kind kind) = 0;
};

/// Reads a retrieve answer, which must be one JSON object (or null), fully syntax-checked,
/// handing the elements of its "records" member to `sink` as they are read, without building
/// the document (so that neither the records nor nesting cost memory). Returns the kind of
/// "records" (json::Kind::missing when there is none). Throws zonepoint::Failure with the
/// reader's error.
json::Kind readRecords(std::string_view bytes, RecordSink& sink);

/// What an edit answer says of itself, as far as it could be read as JSON: its top-level
/// "status" and "message" members, each when a whole string value was read for it before the
/// answer ended or went wrong (of a member given twice, the last). Both are empty when the answer
/// does not begin as an object; reading stops past json::kMaxJsonDepth levels of nesting.
struct EditStatus {
  std::optional<std::string> status;
  std::optional<std::string> message;
};

/// Reads `answer` for its EditStatus without building the document. Never throws Failure.
EditStatus readEditStatus(std::string_view answer);

/// Throws zonepoint::Failure ("edit of NAME refused: status STATUS: MESSAGE") when `answer`, read
/// as readEditStatus does, gives a status other than "SUCCESS"; STATUS and MESSAGE shown with
/// `mask`.
void checkEditAnswer(std::string_view answer, std::string_view name,
                     const zonepoint::KeyMask& mask);

}  // namespace porkbun
