// The file side of a log that rotates: the current file ("name.ext") and the
// rotated ones ("name.1.ext", newest, up to "name.<count-1>.ext").
//
// A record is appended whole. Before it would take a non-empty current file
// past the byte limit, the files move up one number and the oldest goes (with
// a count of 1 the current file simply starts again). A file found over the
// limit when it is opened is first cut to its newest bytes. Folders and files
// are owner-only (private_files).
//
// Not thread-safe: its owner calls it from one writer queue only.
#pragma once

#include <rovuzo/core/config/private_files.h>

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string_view>
#include <vector>

namespace rovuzo {

class RotatingLogFile {
public:
	// Called as things happen, for the owner's counters; each may be empty.
	struct Events {
		std::function<void()> opened;  // a file was opened for appending
		std::function<void()> rotated; // the files moved up one number
		std::function<void()> failed;  // a record was lost, or a sync or close failed
	};

	// Opens nothing. Both limits must be at least 1.
	RotatingLogFile(
		std::filesystem::path url, std::int64_t maximumFileBytes, std::int64_t maximumFileCount, Events events);

	const std::filesystem::path &url() const { return url_; }
	std::filesystem::path rotatedFileURL(std::int64_t index) const;
	// The current file and the rotated ones that exist, newest first.
	std::vector<std::filesystem::path> retainedFileURLs() const;

	// Creates the file's folder (0700), or protects it when it is a private one.
	// Throws on failure.
	void prepareDirectory() const;

	// Appends one record, opening and rotating as needed. On failure the record
	// is lost, `failed` is told and the file is closed, to be opened again by
	// the next record. Returns whether the record was written.
	bool append(std::string_view record);
	// Closes the open file when the path no longer names it (removed, moved
	// away or replaced), so that the next record opens the one at the path.
	// One lstat; a link at the path counts as another item.
	void closeIfDetached();
	// fsync of the open file, if any.
	void synchronize();
	void close();

private:
	void openIfNeeded();
	void compactOversizedFile();
	void rotate();
	static void tell(const std::function<void()> &event);

	const std::filesystem::path url_;
	const std::int64_t maximumFileBytes_;
	const std::int64_t maximumFileCount_;
	const Events events_;

	UniqueFd handle_;
	dev_t handleDevice_ = 0; // identity of the open file
	ino_t handleInode_ = 0;
	std::int64_t currentFileBytes_ = 0;
};

} // namespace rovuzo
