// The environment of a child process: this process's, with some variables
// given new values and some left out. Built before a fork, so that the child
// only hands envp() to exec (nothing else is safe there in a threaded
// process). Header-only, no library.
#pragma once

#include <unistd.h> // environ

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace testport {

class ChildEnvironment {
public:
	// `set` holds "NAME=value" entries; each replaces this process's variable
	// of that name (or is added). The names in `unset` are left out. The
	// other variables follow in this process's order.
	explicit ChildEnvironment(std::vector<std::string> set, const std::vector<std::string> &unset = {})
	    : vars_(std::move(set))
	{
		const std::size_t given = vars_.size();
		for (char **e = environ; e && *e; ++e) {
			const std::string_view v = *e;
			const std::string_view name = v.substr(0, v.find('='));
			bool drop = false;
			for (const auto &u : unset)
				drop |= name == u;
			for (std::size_t i = 0; i < given && !drop; ++i)
				drop |= name == std::string_view(vars_[i]).substr(0, vars_[i].find('='));
			if (!drop)
				vars_.emplace_back(v);
		}
		for (auto &v : vars_)
			ptrs_.push_back(v.data());
		ptrs_.push_back(nullptr);
	}
	ChildEnvironment(const ChildEnvironment &) = delete;
	ChildEnvironment &operator=(const ChildEnvironment &) = delete;

	// Null-terminated, for execle() and posix_spawn(); valid while this lives.
	char *const *envp() const { return ptrs_.data(); }
	const std::vector<std::string> &variables() const { return vars_; }

private:
	std::vector<std::string> vars_;
	std::vector<char *> ptrs_;
};

} // namespace testport
