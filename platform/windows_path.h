#pragma once

#include <QString>

// Windows path rules as pure string functions, so that they behave the same on every host: both
// "\" and "/" separate components; a root is a drive with colon and separator ("C:\"), a UNC share
// ("\\server\share"), a device form ("\\?\C:\", "\\.\pipe") or a lone separator ("\", the current
// drive's root). Nothing here touches the file system.
namespace platform::winpath {

bool isSeparator(QChar c);

// A drive-absolute, UNC, device or root-relative ("\x") path. "C:" and "C:x" are relative to the
// current folder of drive C and so are not absolute.
bool isAbsolute(const QString& path);

// Starts with a drive letter, a colon and a separator: "^[A-Za-z]:[\\/]".
bool isDriveAbsolute(const QString& path);

// Starts with two separators of either kind (UNC share or device path).
bool isUncOrDevice(const QString& path);

// The root of the path in normalised spelling ("C:\", "C:", "\\server\share", "\\?\C:\", "\"),
// empty for a relative path.
QString root(const QString& path);

// Separators become "\", repeated ones collapse, "." components go, ".." components remove the
// component before them but never climb above the root (a relative path keeps its leading ".."),
// and no separator trails except in a root that ends with one ("C:\", "\"). The root keeps its
// spelling, so "\\server\share\x" stays a UNC path. An empty or vanishing relative path gives ".".
QString normalise(const QString& path);

// The path made absolute against `currentFolder` and normalised. A root-relative path ("\x") takes
// the current folder's root; a drive-relative one ("D:x") the current folder when it is on the same
// drive, else the drive's root. With an empty `currentFolder` the path is only normalised.
QString absolute(const QString& path, const QString& currentFolder);

// `b` below `a`, normalised; an absolute `b` wins (a root-relative `b` keeps the drive of `a`).
QString join(const QString& a, const QString& b);

// The normalised path without its last component; a root is its own parent.
QString parent(const QString& path);

// The last component of the normalised path; empty for a root, "." and "..".
QString baseName(const QString& path);

// The base name's text from its last "." when that "." is not its first character, dot included
// ("a.tar.gz" gives ".gz"); else empty (".profile", "README").
QString extension(const QString& path);

// The path's comparison key: absolute, normalised, then upper-cased one UTF-16 code unit at a
// time, as NTFS compares names (a Kelvin sign and "k" stay apart; "ß" stays "ß").
QString pathKey(const QString& path, const QString& currentFolder = {});

// The key that records and phones see for a path (project ids are made of it): absolute,
// normalised with backslashes, then lower-cased, as it has always been stored. Never a key to
// compare two paths by.
QString recordKey(const QString& path, const QString& currentFolder = {});

// Whether the two paths have the same key.
bool samePath(const QString& a, const QString& b, const QString& currentFolder = {});

// Whether `target` lies below `root` by whole components (C:\work does not contain C:\workshop\x;
// C:\ contains every other path on drive C). When both are the same path the answer is
// `allowRoot`.
bool withinPath(const QString& root, const QString& target, bool allowRoot = false,
                const QString& currentFolder = {});

// The relative path that leads from one key (or normalised path) to another, components compared
// exactly: "." for the same path, ".." steps where `toKey` leaves `fromKey`. When the two have
// different roots no relative path exists and `toKey` comes back unchanged.
QString relativePath(const QString& fromKey, const QString& toKey);

// Equality after the same upper-casing as the keys.
bool equalsIgnoringCase(const QString& a, const QString& b);

} // namespace platform::winpath
