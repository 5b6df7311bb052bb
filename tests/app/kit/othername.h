#pragma once

// The two ways a file that is not the user's own alone comes to stand at the
// name of one of the user's files: a symbolic link to it, and a second name
// (a hard link) of it. Each plants `to` at `at` and returns 0 or -1 (errno).

#include <QByteArray>
#include <unistd.h>

struct OtherName {
    const char* name;
    int (*plant)(const QByteArray& to, const QByteArray& at);
};

inline const OtherName kOtherNames[] = {
    {"symbolic link", [](const QByteArray& to, const QByteArray& at) { return ::symlink(to, at); }},
    {"second name", [](const QByteArray& to, const QByteArray& at) { return ::link(to, at); }},
};
