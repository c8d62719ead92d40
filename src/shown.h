#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

// How text that came from outside (an answer, a record's name) is shown in the program's output
// and reports, by one rule:
//  - bytes below 0x20 other than tab and newline, DEL, the C1 controls (U+0080 to U+009F, and
//    lone bytes 0x80 to 0x9F), the line and paragraph separators (U+2028, U+2029) and every
//    byte that is not part of valid UTF-8 are shown as "\xNN" (a carriage return as "\r");
//    printable text and valid UTF-8 pass unchanged;
//  - each line of the text after its first begins with two spaces (after a newline that ends
//    the text too, since the program's words may follow on that line); the first follows the
//    program's own words on its line ("body: ", "UPDATED "), or two spaces where the text
//    stands on a line of its own (an edit's answer), so that no peer can begin a line of the
//    log.
// The escapes leave their own result unchanged, so the ways out (`writeLine`) escape every line
// they write, the program's own words and the configuration's included, at no cost to text
// that was shown already.
namespace zonepoint {

/// How much of an answer is shown before it is cut: an edit's answer, the body of a failed
/// call, the status and message of a refused edit.
inline constexpr size_t kAnswerShownBytes = size_t{16} << 10;

/// How much of the address service's answer a report quotes when it is not an address.
inline constexpr size_t kAddressQuotedBytes = 64;

/// `url`, a URL the program was given whole (a proxy), with everything between its "://" and its
/// last "@" shown as "***", whether or not it parses: a password may hold any byte.
std::string urlWithoutUserInfo(std::string_view url);

/// `text` with the user information of every URL in it (`scheme://user:password@host`) shown as
/// "***". Inside quotes a URL's authority runs to the closing quote or the first "/", "?" or "#",
/// elsewhere to white space too; its user information is what comes before its last "@".
std::string withoutUserInfo(std::string_view text);

/// What every shown key reads as: the masked form of the keys in a shown edit's body.
inline constexpr std::string_view kKeyMask = "********";

/// The keys the program must show to no one but Porkbun, in every form a peer may echo them in
/// (`keyMask`): what `escaped` masks as kKeyMask and what the cuts never halve.
struct KeyMask {
  std::vector<std::string>
      forms;  // longest first, so that a form that holds another is masked whole
};

/// The mask of `keys`: each shown as kKeyMask as it is, as a JSON string writes it (with "\/" and
/// with "\uXXXX" for every byte or character JSON may escape) and URL-encoded (upper or lower
/// case), also after the rule's escapes. Empty keys are left out.
KeyMask keyMask(const std::vector<std::string>& keys);

/// `text` with the rule's escapes, but no indent, and the keys of `mask` masked: for the
/// program's own lines, whose newlines are its own, and for all it writes or sends but to Porkbun.
std::string escaped(std::string_view text, const KeyMask& mask);

/// A peer's `text` by the whole rule.
std::string shown(std::string_view text);

/// The longest start of `text` of at most `limit` bytes that ends between two characters: a
/// well-formed UTF-8 character, or a byte that begins none, is kept whole or not at all.
std::string_view cutAt(std::string_view text, size_t limit);

/// An answer as shown: whole when it is at most `kAnswerShownBytes` long, else its start
/// (`cutAt`, ended before a key of `mask` that the cut would halve) and a note of its full size.
std::string shownAnswer(std::string_view answer, const KeyMask& mask);

/// A peer's short text in quotes, on one line: its start (`cutAt`, `kAddressQuotedBytes`, ended
/// before a key of `mask` the cut would halve) by the rule, with `"`, `\` and newline escaped as in
/// a string (`\"`, `\\`, `\n`), followed by "..." when there was more.
std::string excerpt(std::string_view text, const KeyMask& mask);

/// `excerpt` with no keys to keep whole: for text read before the keys are known (`.env`).
std::string excerpt(std::string_view text);

}  // namespace zonepoint
