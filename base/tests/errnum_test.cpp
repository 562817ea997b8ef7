/*
 * Checks the library's own error numbers and address family values against the host's errno and
 * AF_ constants, in both directions. Expected numbers are mostly written as literals, such as 35
 * for EAGAIN and 30 for AF_INET6, so a renumbered table shows up here.
 */
#include <base/afam.h>
#include <base/errnum.h>

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

TEST(ErrNum, TableIsIndexedByValue)
{
	// base_strerror indexes the table by value, so every slot must hold its own number.
	for (int e = 1; e <= RV_EQFULL; ++e)
		EXPECT_STRNE(base_strerror(e), "") << e;
	EXPECT_STREQ(base_strerror(RV_ETIMEDOUT), "Operation timed out");
	EXPECT_STREQ(base_strerror(RV_EAGAIN), "Resource temporarily unavailable");
	EXPECT_STREQ(base_strerror(0), "Success");
	EXPECT_STREQ(base_strerror(4242), "Unknown error 4242");
}

TEST(ErrNum, HostTranslation)
{
	struct Case {
		int host;
		int rv;
	} cases[] = {
		{0, 0}, {EINVAL, 22}, {ENOMEM, 12}, {EAGAIN, 35}, {EINPROGRESS, 36}, {EALREADY, 37}, {ETIMEDOUT, 60},
		{ECONNREFUSED, 61}, {ECONNRESET, 54}, {ENOSYS, 78}, {ECANCELED, 89}, {EBADMSG, 94}, {ENODATA, 96},
		{EPROTO, 100}, {EMFILE, 24}, {ENOSPC, 28}, {EADDRINUSE, 48}, {EHWPOISON, RV_EIO}, // no counterpart
	};
	for (const auto &c : cases) {
		EXPECT_EQ(base_errno_from_host(c.host), c.rv) << c.host;
		// EHWPOISON folds into RV_EIO, which cannot lead back to it, so only the forward direction
		// is checked for that row.
		if (c.rv != RV_EIO) {
			EXPECT_EQ(base_errno_to_host(c.rv), c.host) << c.rv;
		}
	}
	// base_errno() translates the current errno, so it is set directly before the call.
	errno = ETIMEDOUT;
	EXPECT_EQ(base_errno(), RV_ETIMEDOUT);
	EXPECT_EQ(base_errno_to_host(RV_EAUTH), EIO);
}

TEST(ErrNum, AddressFamilies)
{
	EXPECT_EQ(base_af_from_host(AF_INET), 2);
	EXPECT_EQ(base_af_from_host(AF_INET6), 30);
	EXPECT_EQ(base_af_from_host(AF_UNIX), 0);
	EXPECT_EQ(base_af_to_host(30), AF_INET6);
	EXPECT_EQ(base_af_to_host(2), AF_INET);
	EXPECT_EQ(base_af_to_host(7), AF_UNSPEC);
}
