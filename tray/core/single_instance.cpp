/*
 * Keeps one copy of the program per user with an flock on a lock file. The lock file lives in a
 * folder that must first pass EnsurePrivateFolder, which makes the folder if needed and then
 * checks it with lstat. The constructor tries a non-blocking exclusive lock and keeps the
 * descriptor only while it holds the lock. The destructor closes the descriptor, which releases
 * the lock.
 */
#include "single_instance.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QFile>

#include <cerrno>
#include <cstring>

namespace tray {

QString SingleInstanceFolder() {
  QString runtime = qEnvironmentVariable("XDG_RUNTIME_DIR");
  if (!runtime.isEmpty()) return runtime;
  return QDir::tempPath() + QStringLiteral("/tirvan-%1").arg(getuid());
}

bool EnsurePrivateFolder(const QString& dir, QString* error) {
  const QByteArray bytes = QFile::encodeName(dir);
  if (bytes.isEmpty()) {
    *error = QStringLiteral("no folder");
    return false;
  }
  // EEXIST is accepted here because the lstat checks below decide whether an existing name may be
  // used.
  if (::mkdir(bytes.constData(), 0700) != 0 && errno != EEXIST) {
    *error = QStringLiteral("cannot make %1: %2").arg(dir, QString::fromLocal8Bit(std::strerror(errno)));
    return false;
  }
  struct stat st {};
  // lstat does not follow links, so a symbolic link placed at dir fails the folder test.
  if (::lstat(bytes.constData(), &st) != 0) {
    *error = QStringLiteral("cannot read %1: %2").arg(dir, QString::fromLocal8Bit(std::strerror(errno)));
    return false;
  }
  if (!S_ISDIR(st.st_mode)) {
    *error = QStringLiteral("%1 is not a folder; not used").arg(dir);
  } else if (st.st_uid != ::getuid()) {
    *error = QStringLiteral("%1 belongs to another user (uid %2); not used").arg(dir).arg(st.st_uid);
  } else if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    *error = QStringLiteral("%1 can be written by other users (mode %2); not used")
                 .arg(dir, QString::number(st.st_mode & 07777, 8));
  } else {
    return true;
  }
  return false;
}

SingleInstance::SingleInstance(const QString& folder) {
  QString dir = folder.isEmpty() ? SingleInstanceFolder() : folder;
  // Only a folder of the user's own: another user could otherwise hold the lock.
  if (!EnsurePrivateFolder(dir, &m_error)) return;
  m_path = dir + QLatin1Char('/') + QLatin1String(kSingleInstanceName) + QStringLiteral(".lock");
  // O_NOFOLLOW refuses a link at the lock file's name; a newly made file gets mode 0600.
  m_fd = ::open(QFile::encodeName(m_path).constData(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (m_fd < 0) {
    m_error = QStringLiteral("cannot open %1: %2").arg(m_path, QString::fromLocal8Bit(std::strerror(errno)));
    return;
  }
  if (::flock(m_fd, LOCK_EX | LOCK_NB) == 0) {
    m_outcome = Outcome::kFirst;
    return;
  }
  // EWOULDBLOCK means another process holds the lock. In every non-first case the descriptor is
  // closed, so only kFirst keeps it open.
  if (errno == EWOULDBLOCK) {
    m_outcome = Outcome::kAnotherRuns;
  } else {
    m_error = QStringLiteral("cannot lock %1: %2").arg(m_path, QString::fromLocal8Bit(std::strerror(errno)));
  }
  ::close(m_fd);
  m_fd = -1;
}

SingleInstance::~SingleInstance() {
  if (m_fd >= 0) ::close(m_fd);
}

}  // namespace tray
