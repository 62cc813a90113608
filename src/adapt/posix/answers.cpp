// The fixed answers: no code-set conversion, locale code set "A", no host
// name, no user database, no symbolic links, no signal names, no resource
// limits. None of them touches errno or writes through its arguments.
#include <iconv.h>
#include <langinfo.h>
#include <pwd.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

namespace {
const char codeset[] = "A";
}

extern "C" {

iconv_t iconv_open(const char *tocode, const char *) {
    return reinterpret_cast<iconv_t>(const_cast<char *>(tocode));
}

size_t iconv(iconv_t, char **, size_t *, char **, size_t *) { return 0; }

int iconv_close(iconv_t) { return 0; }

int uname(struct utsname *) noexcept { return -14; }

char *nl_langinfo(nl_item) noexcept { return const_cast<char *>(codeset); }

int gethostname(char *, size_t) noexcept { return -1; }

char *strsignal(int) noexcept { return nullptr; }

void setpwent(void) {}

void endpwent(void) {}

int getpwnam_r(const char *, struct passwd *, char *, size_t, struct passwd **) { return 1; }

int getpwuid_r(uid_t, struct passwd *, char *, size_t, struct passwd **) { return 1; }

struct passwd *getpwuid(uid_t) { return nullptr; }

int lstat(const char *, struct stat *) noexcept { return 1; }

int getrlimit(__rlimit_resource_t, struct rlimit *) noexcept { return 1; }

ssize_t readlink(const char *, char *, size_t) noexcept { return 0; }

// One line of text to the debug console: nothing is written.
int tm_putstring(const unsigned char *) { return 0; }

}  // extern "C"
