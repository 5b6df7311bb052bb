/* The library's settings, transfer-link, offline-string and tool exports,
 * called from C through the public header only, as the application does. */
#include <stdbool.h>
#include <stdio.h>
#include <string.h>

#include "SVService.h"

/* Both counters are raised by the CHECK macros alone. A failed check prints to stderr and the test
   goes on, so one run reports further failures too, and main turns g_failed into the exit code. */
static int g_passed;
static int g_failed;

/* The do/while (0) wrapper makes the macro a single statement that takes a semicolon, so it also
   works under an if without braces. The condition is evaluated once, and #condition puts its
   source text into the message. */
#define CHECK(condition)                                                  \
  do {                                                                    \
    if (condition) {                                                      \
      ++g_passed;                                                         \
    } else {                                                              \
      ++g_failed;                                                         \
      fprintf(stderr, "%s:%d: failed: %s\n", __FILE__, __LINE__, #condition); \
    }                                                                     \
  } while (0)

/* On a mismatch both arguments are evaluated a second time for the message, so pass buffers or
   literals here, not calls with side effects. */
#define CHECK_TEXT(actual, expected)                                                          \
  do {                                                                                        \
    if (strcmp((actual), (expected)) == 0) {                                                  \
      ++g_passed;                                                                             \
    } else {                                                                                  \
      ++g_failed;                                                                             \
      fprintf(stderr, "%s:%d: got \"%s\", expected \"%s\"\n", __FILE__, __LINE__, (actual), (expected)); \
    }                                                                                         \
  } while (0)

/* Ids are 16 raw bytes without a terminator and may contain zeros, which is why this uses memcmp
   and not a string compare. */
#define CHECK_ID(actual, expected16) CHECK(memcmp((actual), (expected16), 16) == 0)

/* Sixteen letters plus the literal's terminator give the 17 bytes; as an id, just the first 16
   count. */
static const unsigned char kMe[17] = "MYOWNGUIDMYOWNGU";
static const unsigned char kPackage[17] = "ABCDEFGHIJKLMNOP";
static const unsigned char kSender[17] = "QRSTUVWXYABCDEFG";
static const unsigned char kFile[17] = "HIJKLMNOPQRSTUVW";
static const unsigned char kZero[16] = {0};

/* The exact text expected for the link built in worked_link, field order included. Ids are base64
   of 16 bytes, 24 characters ending in "==", and the padding is percent-escaped to %3d%3d. In the
   file name the space becomes %20 and the dot %2e. */
static const char kWorkedLink[] =
    "fg=UVJTVFVWV1hZQUJDREVGRw%3d%3d&ts=999&pg=QUJDREVGR0hJSktMTU5PUA%3d%3d&pp=AAAAAAAAAAAAAAAAAAAAAA%3d%3d"
    "&tt=SElKS0xNTk9QUVJTVFVWVw%3d%3d&fp=Ann&pl=1&fr=0&tc=1&fn=photo%201%2ejpg";

/* Has to run before the link tests: fresh_links expects the GUID set here as the sender of a new
   link. SMInit comes last, once the values are in place. */
static void settings(void) {
  SMSetMyGUID(kMe);
  SMSetMyName("Ann");
  SMSetMyEmail("ann@example.org");
  SMSetDownloadLocation("/tmp/drovana-c-downloads");
  SMSetTempDirectory("/tmp/drovana-c-temp");
  SMSetAppDataDir("/tmp/drovana-c-appdata");
  SMSetAppDataDataDir("/tmp/drovana-c-appdata/Data");
  SMSetBandWidth(1);
  SMSetMaxDownloads(4);
  SMSetMaxUploads(4);
  SMSetLocalPort(52228);
  SMSetOSType(65537);
  SMInit();
}

static void fresh_links(void) {
  unsigned char first[16], second[16], sender[16];
  char text[SVS_TEXT_BUFFER_SIZE];
  TLHANDLE a = TLCreate();
  TLHANDLE b = TLCreate();
  CHECK(a != NULL && b != NULL);
  TLGetPackageGuid(a, first);
  TLGetPackageGuid(b, second);
  /* The package id is made anew for each link, so the test can ask no more than that two of them
     differ. */
  CHECK(memcmp(first, second, 16) != 0);
  TLGetFromUserUID(a, sender);
  CHECK_ID(sender, kMe);
  TLGetFromUserUID(b, sender);
  CHECK_ID(sender, kMe);
  CHECK(TLGetFileCount(a) == 0);
  CHECK(TLGetTotalFileSize(a) == 0);
  CHECK(!TLGetPublished(a) && !TLGetRequested(a));
  CHECK(TLGetDeviceType(a) == 0);
  /* The filler shows how much the getter writes: an empty subject must store one terminator and
     leave the 'x' after it alone. */
  memset(text, 'x', 8);
  TLGetEmailSubject(a, text);
  CHECK(text[0] == '\0' && text[1] == 'x');
  TLDelete(a);
  TLDelete(b);
  /* There is no CHECK because deleting a null handle has nothing to return; the test passes this
     point if the call comes back. */
  TLDelete(NULL);
}

/* Builds a link field by field, writes it as text, parses that text into a second handle and
   writes it again. Both texts must equal kWorkedLink. */
static void worked_link(void) {
  char text[SVS_TEXT_BUFFER_SIZE];
  unsigned char id[16];
  TLHANDLE link = TLCreate();
  TLHANDLE back = TLCreate();
  TLSetPackageGuid(link, kPackage);
  /* A new link already carries kMe as its sender, so this replaces a default and does not fill an
     empty field. */
  TLSetFromUserUID(link, kSender);
  TLSetFromUserName(link, "Ann");
  TLSetPublished(link, true);
  /* The one file supplies the link's total size and file count. Its local path does not appear in
     kWorkedLink; only the short name travels. */
  TLAddFile(link, kFile, "/home/ann/photo 1.jpg", "photo 1.jpg", 999);
  TLToString(link, text);
  CHECK_TEXT(text, kWorkedLink);

  /* Parsing goes into a separate handle, so the values read below come from the text and not from
     the setters above. It also has to replace the package id and sender that TLCreate gave this
     handle. */
  CHECK(TLFromString(back, kWorkedLink));
  TLGetPackageGuid(back, id);
  CHECK_ID(id, kPackage);
  TLGetFromUserUID(back, id);
  CHECK_ID(id, kSender);
  /* The buffer still holds kSender from the check before, so the zeros must have been written by
     this call. */
  TLGetShareUID(back, id);
  CHECK_ID(id, kZero);
  TLGetToUserUID(back, id);
  CHECK_ID(id, kZero);
  TLGetFromUserName(back, text);
  CHECK_TEXT(text, "Ann");
  /* The buffer still holds "Ann", so an empty result shows that the getter wrote a terminator for
     the unset field. */
  TLGetFromUserEmail(back, text);
  CHECK_TEXT(text, "");
  TLGetToUserEmail(back, text);
  CHECK_TEXT(text, "");
  TLGetToUserName(back, text);
  CHECK_TEXT(text, "");
  CHECK(TLGetPublished(back));
  CHECK(!TLGetRequested(back));
  CHECK(TLGetTotalFileSize(back) == 999);
  CHECK(TLGetFileCount(back) == 1);
  TLGetFileShortName(back, 0, text);
  CHECK_TEXT(text, "photo 1.jpg");
  TLGetFileGuid(back, 0, id);
  CHECK_ID(id, kFile);
  CHECK(TLGetFileSize(back, 0) == 999);
  TLToString(back, text);
  CHECK_TEXT(text, kWorkedLink);

  /* Four base64 characters decode to three bytes, too few for a 16-byte id, and the other fields
     are absent as well. */
  CHECK(!TLFromString(back, "pg=AAAA"));
  TLDelete(link);
  TLDelete(back);
}

static void fields_and_files(void) {
  char text[SVS_TEXT_BUFFER_SIZE];
  unsigned char id[16];
  TLHANDLE link = TLCreate();
  TLSetShareUID(link, kFile);
  TLGetShareUID(link, id);
  CHECK_ID(id, kFile);
  TLSetToUserUID(link, kSender);
  TLGetToUserUID(link, id);
  CHECK_ID(id, kSender);
  TLSetRequested(link, true);
  CHECK(TLGetRequested(link));
  TLSetPeerDeviceType(link, 3);
  /* The setter says "PeerDeviceType" and the getter "DeviceType", but they work on the same value. */
  CHECK(TLGetDeviceType(link) == 3);
  TLSetFromUserEmail(link, "f@x");
  TLGetFromUserEmail(link, text);
  CHECK_TEXT(text, "f@x");
  TLSetToUserEmail(link, "t@x");
  TLGetToUserEmail(link, text);
  CHECK_TEXT(text, "t@x");
  TLSetToUserName(link, "Tom");
  TLGetToUserName(link, text);
  CHECK_TEXT(text, "Tom");
  TLSetEmailSubject(link, "Subject");
  TLGetEmailSubject(link, text);
  CHECK_TEXT(text, "Subject");
  TLSetEmailMessage(link, "Body\nline");
  TLGetEmailMessage(link, text);
  CHECK_TEXT(text, "Body\nline");
  TLSetURL(link, "drovana://x");
  TLGetURL(link, text);
  CHECK_TEXT(text, "drovana://x");

  TLAddFile(link, kFile, "/a/one.txt", "one.txt", 10);
  TLAddFile(link, kPackage, "/a/two.txt", "two.txt", 32);
  CHECK(TLGetFileCount(link) == 2);
  CHECK(TLGetTotalFileSize(link) == 42);
  /* With two files the valid indexes are 0 and 1. Index 2 must change nothing, so the total stays
     10 + 32 = 42. */
  TLSetFileSize(link, 2, 1000);
  CHECK(TLGetTotalFileSize(link) == 42);
  /* The total follows a changed file size: 10 + 2 = 12. */
  TLSetFileSize(link, 1, 2);
  CHECK(TLGetFileSize(link, 1) == 2);
  CHECK(TLGetTotalFileSize(link) == 12);
  /* Path and short name are stored separately: a new path must not rename the file, which stays
     "one.txt". */
  TLSetFilePath(link, 0, "/b/renamed.bin");
  TLGetFilePath(link, 0, text);
  CHECK_TEXT(text, "/b/renamed.bin");
  TLGetFileShortName(link, 0, text);
  CHECK_TEXT(text, "one.txt");
  TLSetFileShortName(link, 1, "second");
  TLGetFileShortName(link, 1, text);
  CHECK_TEXT(text, "second");
  TLSetFileGuid(link, 1, kSender);
  TLGetFileGuid(link, 1, id);
  CHECK_ID(id, kSender);
  /* Outside the list: nothing read or written there. */
  TLGetFileShortName(link, 5, text);
  CHECK_TEXT(text, "");
  /* id held kSender before this call, so an index outside the list has to clear the caller's
     buffer, not leave it as it was. */
  TLGetFileGuid(link, -1, id);
  CHECK_ID(id, kZero);
  CHECK(TLGetFileSize(link, 2) == 0);
  /* Setting a name one past the end must not append a file. */
  TLSetFileShortName(link, 2, "ghost");
  CHECK(TLGetFileCount(link) == 2);
  TLDelete(link);
}

static void offline_strings(void) {
  char text[SVS_TEXT_BUFFER_SIZE];
  /* Exactly 21 bytes, the size of the longest name the parser returns. Such a name leaves no room
     for a terminator, so the checks on it are bounded by length. */
  char name[21];
  unsigned long long user = 0, total = 0;
  int count = 0;
  unsigned char share[16];
  /* Numbers are written in base64 digits, highest first: 100 is 1 * 64 + 36, "Bk", and 999 is 15 *
     64 + 39, "Pn". The id is base64 without padding. In the name a space becomes "_", but the one
     after the comma is dropped. */
  SLMakeOfflineString(text, 100, kPackage, "Holiday photos, 2", 999, 3);
  CHECK_TEXT(text, "u=Bk&g=QUJDREVGR0hJSktMTU5PUA&c=D&s=Pn&n=Holiday_photos,2");
  CHECK(SLParseOfflineString(text, &user, share, name, &total, &count));
  CHECK(user == 100);
  CHECK_ID(share, kPackage);
  CHECK(strncmp(name, "Holiday_photos,2", sizeof(name)) == 0);
  CHECK(total == 999);
  CHECK(count == 3);

  /* A long name comes back as 20 bytes and "*", filling all 21 bytes. */
  SLMakeOfflineString(text, 1, kZero, "a very long share name indeed", 2, -1);
  CHECK(SLParseOfflineString(text, &user, share, name, &total, &count));
  CHECK(memcmp(name, "a_very_long_share_na*", 21) == 0);
  CHECK(count == -1);

  /* Without "n": false, the rest still written. */
  CHECK(!SLParseOfflineString("u=Bk&g=QUJDREVGR0hJSktMTU5PUA&c=D&s=Pn", &user, share, name, &total, &count));
  CHECK(user == 100 && total == 999 && count == 3);
  CHECK_ID(share, kPackage);
  CHECK(name[0] == '\0');
}

static void tools(void) {
  char text[SVS_TEXT_BUFFER_SIZE];
  /* Escapes use lower-case hex digits, and "~" passes through unescaped. */
  ToolGetEncodedString("a b/c~", text);
  CHECK_TEXT(text, "a%20b%2fc~");
  ToolGetEncodedGUIDString(kZero, text);
  CHECK_TEXT(text, "AAAAAAAAAAAAAAAAAAAAAA%3d%3d");
}

/* settings must come first and Finalize after the last library call. The exit code is 0 only when
   no check failed, which is what a test runner looks at. */
int main(void) {
  settings();
  fresh_links();
  worked_link();
  fields_and_files();
  offline_strings();
  tools();
  Finalize();
  printf("%d passed, %d failed\n", g_passed, g_failed);
  return g_failed == 0 ? 0 : 1;
}
