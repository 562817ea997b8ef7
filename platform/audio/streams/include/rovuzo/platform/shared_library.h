// A system library opened on the first call into it rather than with the
// program, so that it and the libraries it pulls in cost start-up nothing.
//
// Invariant: the library is opened (RTLD_NOW | RTLD_LOCAL) at most once, on
// the first `symbol()`; once opened it stays loaded until exit, so a function
// pointer handed out stays valid. Thread-safe.
#pragma once

#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>

namespace rovuzo::platform {

class SharedLibrary {
public:
	// `soname` must outlive the object (a string literal).
	explicit SharedLibrary(const char *soname) : soname_(soname) {}
	SharedLibrary(const SharedLibrary &) = delete;
	SharedLibrary &operator=(const SharedLibrary &) = delete;

	// The named function, or null when the library cannot be opened (the
	// reason is in `error()`) or lacks it.
	void *symbol(const char *name)
	{
		std::call_once(once_, [this] {
			handle_ = dlopen(soname_, RTLD_NOW | RTLD_LOCAL);
			if (!handle_) {
				const char *why = dlerror();
				error_ = std::string("cannot load ") + soname_ + ": " + (why ? why : "unknown");
			}
		});
		return handle_ ? dlsym(handle_, name) : nullptr;
	}

	// Why the library could not be opened; empty before the first `symbol()`
	// and when it was opened.
	const std::string &error() const { return error_; }

	// The named function as F; without it the process stops with a message
	// naming the library and the function (for calls that have no way to
	// report a failure).
	template <typename F>
	F require(const char *name)
	{
		if (void *f = symbol(name))
			return reinterpret_cast<F>(f);
		std::fprintf(stderr, "rovuzo: %s lacks %s: %s\n", soname_, name,
			error_.empty() ? "no such function" : error_.c_str());
		std::abort();
	}

	// The named function as F, or null (for calls whose null result already
	// means "unavailable").
	template <typename F>
	F find(const char *name)
	{
		return reinterpret_cast<F>(symbol(name));
	}

private:
	const char *soname_;
	std::once_flag once_;
	void *handle_ = nullptr;
	std::string error_;
};

} // namespace rovuzo::platform

// The function `fn` of `library` (a SharedLibrary), looked up once on first
// use: `how` is `require` (the process stops without it) or `find` (null
// without it). Its type is that of the declaration of ::fn.
#define ROVUZO_LIBRARY_FUNCTION(library, fn, how)                                                                      \
	([] {                                                                                                          \
		static const auto f = (library).how<decltype(&::fn)>(#fn);                                             \
		return f;                                                                                              \
	}())
