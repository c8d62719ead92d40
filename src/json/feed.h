#pragma once

#include <cstddef>
#include <iterator>
#include <nlohmann/json.hpp>
#include <string_view>
#include <vector>

#include "report.h"

namespace json {

/// The most bytes the JSON reader is given between two values' starts. The reader keeps every
/// byte since the current value began, and on an error writes each control byte among them as
/// eight; a longer stretch (one long string or number, or brackets and separators without a
/// value) is not given to it at all. No DNS record comes near it.
inline constexpr size_t kMaxStretch = size_t{256} << 10;

/// A run of white space longer than this is given to the reader as its first byte.
inline constexpr size_t kLongBlank = size_t{4} << 10;

/// What the JSON reader is given of an answer, so that its memory is bounded by what it is
/// given and not by the answer's shape: the answer itself, except that a long run of white space
/// counts as its first byte, and that it ends where a stretch grows past kMaxStretch bytes (see
/// `cut`). Holds views into the answer, which must outlive it.
class Feed {
 public:
  /// With `keepStarts`, for readers that only show a string's start (an edit answer's texts), a
  /// string longer than kMaxStretch is read here first: given whole up to 2 MiB when it is whole
  /// and valid, as its start when longer, and when it is not, the feed ends before it. Whatever
  /// its length, a string leaves what follows it at least kLongBlank bytes, and white space longer
  /// than 256 bytes that would leave less is given as its first byte.
  explicit Feed(std::string_view answer, bool keepStarts = false);

  /// A byte of the feed at a time, for the reader.
  class Iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = char;
    using difference_type = std::ptrdiff_t;
    using pointer = const char*;
    using reference = const char&;

    Iterator() = default;
    Iterator(const std::vector<std::string_view>* pieces, size_t piece)
        : pieces_(pieces), piece_(piece) {}
    reference operator*() const { return (*pieces_)[piece_][at_]; }
    Iterator& operator++() {
      if (++at_ == (*pieces_)[piece_].size()) {
        ++piece_;
        at_ = 0;
      }
      return *this;
    }
    Iterator operator++(int) {
      Iterator was = *this;
      ++*this;
      return was;
    }
    bool operator==(const Iterator& other) const {
      return piece_ == other.piece_ && at_ == other.at_;
    }

   private:
    const std::vector<std::string_view>* pieces_ = nullptr;
    size_t piece_ = 0;
    size_t at_ = 0;
  };

  /// Runs the reader over the feed with `sax` as nlohmann::json::sax_parse does.
  template <typename Sax>
  bool parse(Sax& sax) const {
    if (pieces_.size() == 1 && !cut_) {  // the whole answer as it is: the quick way
      return nlohmann::json::sax_parse(pieces_.front().begin(), pieces_.front().end(), &sax);
    }
    return nlohmann::json::sax_parse(Iterator(&pieces_, 0), Iterator(&pieces_, pieces_.size()),
                                     &sax);
  }

  /// Whether the feed ends before the answer does: a stretch longer than kMaxStretch.
  bool cut() const { return cut_; }

  /// What was too long, and where it began, when the feed is cut.
  zonepoint::Failure refusal() const;

  /// The Failure for the reader's error `e` once it had read `read` bytes of the feed, as
  /// json::readerFailure gives it on the answer: positions are the answer's. When the
  /// reader only ran out of the feed where it was cut, the refusal.
  zonepoint::Failure failure(size_t read, const nlohmann::json::exception& e) const;

 private:
  struct Span {
    size_t fed;     // where it begins in the feed
    size_t from;    // and in the answer
    size_t size;    // its bytes in the answer
    bool verbatim;  // given as it is; else as one byte that stands for it
  };
  enum class Stretch : unsigned char { filler, string, number };  // what is being read

  void add(std::string_view piece, size_t from, size_t size);
  void plan(bool keepStarts);
  // The answer's offset once `fed` bytes of the feed have been read.
  size_t answerOffset(size_t fed) const;

  std::string_view answer_;
  std::vector<std::string_view> pieces_;
  std::vector<Span> spans_;
  size_t fedSize_ = 0;
  bool cut_ = false;
  Stretch cutIn_ = Stretch::filler;  // what grew too long
  size_t cutFrom_ = 0;               // where it began in the answer
};

}  // namespace json
