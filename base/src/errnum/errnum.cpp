/*
 * Translates error numbers and address families between the project's own fixed numbering and that
 * of the host system, and gives error texts. One table holds the project number, host number and
 * text of each error. Going from the host it is searched from the top; going from a project number
 * it is indexed directly with the number minus one. That only works while the rows stand in
 * numeric order without gaps, starting at 1. Zero means success in both directions, and numbers
 * without a counterpart become the I/O error.
 */
#include <base/afam.h>
#include <base/errnum.h>

#include <sys/socket.h>

#include <cerrno>
#include <cstdio>

namespace {

// One row of the table. The row's place matters as much as its content, because two of the
// functions below find it by position and never look at rv.
struct ErrEntry {
	int rv;
	// A negative value means the host has no such error; base_errno_to_host tests for that before
	// using it.
	int host;
	const char *text;
};

// Every project number with its host counterpart (-1 where the host has none).
constexpr ErrEntry kErrors[] = {
	{RV_EPERM, EPERM, "Operation not permitted"},
	{RV_ENOENT, ENOENT, "No such file or directory"},
	{RV_ESRCH, ESRCH, "No such process"},
	{RV_EINTR, EINTR, "Interrupted system call"},
	{RV_EIO, EIO, "Input/output error"},
	{RV_ENXIO, ENXIO, "Device not configured"},
	{RV_E2BIG, E2BIG, "Argument list too long"},
	{RV_ENOEXEC, ENOEXEC, "Exec format error"},
	{RV_EBADF, EBADF, "Bad file descriptor"},
	{RV_ECHILD, ECHILD, "No child processes"},
	{RV_EDEADLK, EDEADLK, "Resource deadlock avoided"},
	{RV_ENOMEM, ENOMEM, "Cannot allocate memory"},
	{RV_EACCES, EACCES, "Permission denied"},
	{RV_EFAULT, EFAULT, "Bad address"},
	{RV_ENOTBLK, ENOTBLK, "Block device required"},
	{RV_EBUSY, EBUSY, "Resource busy"},
	{RV_EEXIST, EEXIST, "File exists"},
	{RV_EXDEV, EXDEV, "Cross-device link"},
	{RV_ENODEV, ENODEV, "Operation not supported by device"},
	{RV_ENOTDIR, ENOTDIR, "Not a directory"},
	{RV_EISDIR, EISDIR, "Is a directory"},
	{RV_EINVAL, EINVAL, "Invalid argument"},
	{RV_ENFILE, ENFILE, "Too many open files in system"},
	{RV_EMFILE, EMFILE, "Too many open files"},
	{RV_ENOTTY, ENOTTY, "Inappropriate ioctl for device"},
	{RV_ETXTBSY, ETXTBSY, "Text file busy"},
	{RV_EFBIG, EFBIG, "File too large"},
	{RV_ENOSPC, ENOSPC, "No space left on device"},
	{RV_ESPIPE, ESPIPE, "Illegal seek"},
	{RV_EROFS, EROFS, "Read-only file system"},
	{RV_EMLINK, EMLINK, "Too many links"},
	{RV_EPIPE, EPIPE, "Broken pipe"},
	{RV_EDOM, EDOM, "Numerical argument out of domain"},
	{RV_ERANGE, ERANGE, "Result too large"},
	{RV_EAGAIN, EAGAIN, "Resource temporarily unavailable"},
	{RV_EINPROGRESS, EINPROGRESS, "Operation now in progress"},
	{RV_EALREADY, EALREADY, "Operation already in progress"},
	{RV_ENOTSOCK, ENOTSOCK, "Socket operation on non-socket"},
	{RV_EDESTADDRREQ, EDESTADDRREQ, "Destination address required"},
	{RV_EMSGSIZE, EMSGSIZE, "Message too long"},
	{RV_EPROTOTYPE, EPROTOTYPE, "Protocol wrong type for socket"},
	{RV_ENOPROTOOPT, ENOPROTOOPT, "Protocol not available"},
	{RV_EPROTONOSUPPORT, EPROTONOSUPPORT, "Protocol not supported"},
	{RV_ESOCKTNOSUPPORT, ESOCKTNOSUPPORT, "Socket type not supported"},
	{RV_ENOTSUP, ENOTSUP, "Operation not supported"},
	{RV_EPFNOSUPPORT, EPFNOSUPPORT, "Protocol family not supported"},
	{RV_EAFNOSUPPORT, EAFNOSUPPORT, "Address family not supported by protocol family"},
	{RV_EADDRINUSE, EADDRINUSE, "Address already in use"},
	{RV_EADDRNOTAVAIL, EADDRNOTAVAIL, "Can't assign requested address"},
	{RV_ENETDOWN, ENETDOWN, "Network is down"},
	{RV_ENETUNREACH, ENETUNREACH, "Network is unreachable"},
	{RV_ENETRESET, ENETRESET, "Network dropped connection on reset"},
	{RV_ECONNABORTED, ECONNABORTED, "Software caused connection abort"},
	{RV_ECONNRESET, ECONNRESET, "Connection reset by peer"},
	{RV_ENOBUFS, ENOBUFS, "No buffer space available"},
	{RV_EISCONN, EISCONN, "Socket is already connected"},
	{RV_ENOTCONN, ENOTCONN, "Socket is not connected"},
	{RV_ESHUTDOWN, ESHUTDOWN, "Can't send after socket shutdown"},
	{RV_ETOOMANYREFS, ETOOMANYREFS, "Too many references: can't splice"},
	{RV_ETIMEDOUT, ETIMEDOUT, "Operation timed out"},
	{RV_ECONNREFUSED, ECONNREFUSED, "Connection refused"},
	{RV_ELOOP, ELOOP, "Too many levels of symbolic links"},
	{RV_ENAMETOOLONG, ENAMETOOLONG, "File name too long"},
	{RV_EHOSTDOWN, EHOSTDOWN, "Host is down"},
	{RV_EHOSTUNREACH, EHOSTUNREACH, "No route to host"},
	{RV_ENOTEMPTY, ENOTEMPTY, "Directory not empty"},
	{RV_EPROCLIM, -1, "Too many processes"},
	{RV_EUSERS, EUSERS, "Too many users"},
	{RV_EDQUOT, EDQUOT, "Disc quota exceeded"},
	{RV_ESTALE, ESTALE, "Stale NFS file handle"},
	{RV_EREMOTE, EREMOTE, "Too many levels of remote in path"},
	{RV_EBADRPC, -1, "RPC struct is bad"},
	{RV_ERPCMISMATCH, -1, "RPC version wrong"},
	{RV_EPROGUNAVAIL, -1, "RPC prog. not avail"},
	{RV_EPROGMISMATCH, -1, "Program version wrong"},
	{RV_EPROCUNAVAIL, -1, "Bad procedure for program"},
	{RV_ENOLCK, ENOLCK, "No locks available"},
	{RV_ENOSYS, ENOSYS, "Function not implemented"},
	{RV_EFTYPE, -1, "Inappropriate file type or format"},
	{RV_EAUTH, -1, "Authentication error"},
	{RV_ENEEDAUTH, -1, "Need authenticator"},
	{RV_EPWROFF, -1, "Device power is off"},
	{RV_EDEVERR, -1, "Device error"},
	{RV_EOVERFLOW, EOVERFLOW, "Value too large to be stored in data type"},
	{RV_EBADEXEC, -1, "Bad executable (or shared library)"},
	{RV_EBADARCH, -1, "Bad CPU type in executable"},
	{RV_ESHLIBVERS, -1, "Shared library version mismatch"},
	{RV_EBADMACHO, -1, "Malformed executable"},
	{RV_ECANCELED, ECANCELED, "Operation canceled"},
	{RV_EIDRM, EIDRM, "Identifier removed"},
	{RV_ENOMSG, ENOMSG, "No message of desired type"},
	{RV_EILSEQ, EILSEQ, "Illegal byte sequence"},
	{RV_ENOATTR, -1, "Attribute not found"},
	{RV_EBADMSG, EBADMSG, "Bad message"},
	{RV_EMULTIHOP, EMULTIHOP, "EMULTIHOP (Reserved)"},
	{RV_ENODATA, ENODATA, "No message available on STREAM"},
	{RV_ENOLINK, ENOLINK, "ENOLINK (Reserved)"},
	{RV_ENOSR, ENOSR, "No STREAM resources"},
	{RV_ENOSTR, ENOSTR, "Not a STREAM"},
	{RV_EPROTO, EPROTO, "Protocol error"},
	{RV_ETIME, ETIME, "STREAM ioctl timeout"},
	{RV_EOPNOTSUPP, -1, "Operation not supported on socket"},
	{RV_ENOPOLICY, -1, "Policy not found"},
	{RV_ENOTRECOVERABLE, ENOTRECOVERABLE, "State not recoverable"},
	{RV_EOWNERDEAD, EOWNERDEAD, "Previous owner died"},
	{RV_EQFULL, -1, "Interface output queue is full"},
};

// Upper bound for indexing the table. It must remain the number of the last row: if a row is added
// at the end, this has to move with it, or the new error will be reported as unknown.
constexpr int kMaxErr = RV_EQFULL;

} // namespace

// The first row with the host number wins. Where the host gives ENOTSUP and EOPNOTSUPP the same
// value, the result is RV_ENOTSUP, as the row for RV_EOPNOTSUPP has no host number.
int base_errno_from_host(int host_err)
{
	if (host_err == 0)
		return 0;
	// Linux has one value for ENOTSUP and EOPNOTSUPP, and extra codes with no
	// BSD counterpart; those fall back to EIO.
	for (const auto &e : kErrors) {
		if (e.host == host_err)
			return e.rv;
	}
	// Callers still see a failure: an unknown host error must not turn into 0.
	return RV_EIO;
}

// Not an exact inverse of base_errno_from_host. RV_EAUTH has no host number, so it becomes EIO,
// and converting that back gives RV_EIO.
int base_errno_to_host(int err)
{
	if (err == 0)
		return 0;
	// Handled apart because its table row carries -1, which would otherwise turn it into EIO.
	if (err == RV_EOPNOTSUPP)
		return EOPNOTSUPP;
	// The range is tested before the table is read, so negative or too large numbers fall through
	// to EIO.
	if (err >= 1 && err <= kMaxErr && kErrors[err - 1].host >= 0)
		return kErrors[err - 1].host;
	return EIO;
}

// Reads the calling thread's errno, so it has to be called right after the failed call, before
// another library call can overwrite the value.
int base_errno(void)
{
	return base_errno_from_host(errno);
}

// Takes project numbers, not host ones; a host errno must go through base_errno_from_host first or
// it may get the text of a different error. The result is never null and must not be released.
const char *base_strerror(int err)
{
	if (err == 0)
		return "Success";
	if (err >= 1 && err <= kMaxErr)
		return kErrors[err - 1].text;
	// Each thread has its own buffer, so threads do not disturb each other. Within a thread the
	// next unknown number overwrites the text, so copy it if it has to last. The longest case,
	// "Unknown error -2147483648", needs 26 bytes with its terminator.
	static thread_local char buf[32];
	std::snprintf(buf, sizeof(buf), "Unknown error %d", err);
	return buf;
}

// Only the two IP families are known; others, such as AF_UNIX, become RV_AF_UNSPEC without an
// error. The mapping is needed because the number of AF_INET6 differs between systems.
int base_af_from_host(int host_af)
{
	switch (host_af) {
	case AF_INET:
		return RV_AF_INET;
	case AF_INET6:
		return RV_AF_INET6;
	default:
		return RV_AF_UNSPEC;
	}
}

// Use this before handing a family to a socket call. An unknown value gives AF_UNSPEC, so a caller
// that needs a definite family has to check for it.
int base_af_to_host(int af)
{
	switch (af) {
	case RV_AF_INET:
		return AF_INET;
	case RV_AF_INET6:
		return AF_INET6;
	default:
		return AF_UNSPEC;
	}
}
