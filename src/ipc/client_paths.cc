/*
 * Rewrites a path inside a command's fixed-size byte field. A small table gives the field's place
 * for a command and sub pair; each failed check returns nothing before the block is copied, and
 * the caller's block stays untouched.
 */
#include "ipc/client_paths.h"

#include <cstring>
#include <string>

namespace vidane::ipc {

namespace {

struct PathField {
  std::size_t offset = 0;
  std::size_t size = 0;
};

std::optional<PathField> FilePathField(std::int32_t command, std::int32_t sub) {
  if (command == 12 && sub == 0) return PathField{4, 256};
  if (command == 6 && sub == 1) return PathField{4, 512};
  return std::nullopt;
}

}  // namespace

std::optional<std::vector<std::uint8_t>> WithAbsoluteFilePath(std::int32_t command,
                                                              std::int32_t sub,
                                                              std::span<const std::uint8_t> block,
                                                              std::string_view directory) {
  const std::optional<PathField> field = FilePathField(command, sub);
  if (!field || block.size() < field->offset + field->size) return std::nullopt;
  if (directory.empty() || directory.front() != '/') return std::nullopt;
  const char* text = reinterpret_cast<const char*>(block.data() + field->offset);
  // strnlen stops at the field's end, so a field without a terminator is not read past.
  const std::string_view path(text, strnlen(text, field->size));
  if (path.empty() || path.front() == '/') return std::nullopt;

  std::string absolute(directory);
  if (absolute.back() != '/') absolute += '/';
  absolute += path;
  // Equality is refused too, to leave room for the terminator: a 256-byte field takes at most 255
  // characters.
  if (absolute.size() >= field->size) return std::nullopt;

  std::vector<std::uint8_t> copy(block.begin(), block.end());
  std::uint8_t* at = copy.data() + field->offset;
  // Clearing the whole field supplies the terminator and removes what is left of the old path.
  std::memset(at, 0, field->size);
  std::memcpy(at, absolute.data(), absolute.size());
  return copy;
}

}  // namespace vidane::ipc
