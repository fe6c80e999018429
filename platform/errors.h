#pragma once

#include <stdexcept>
#include <string>
#include <system_error>

namespace platform {

// A failure that carries a machine-readable code, which may reach a peer unchanged.
class CodedError : public std::runtime_error {
public:
    explicit CodedError(std::string code, const std::string& message = {})
        : std::runtime_error(message.empty() ? code : message)
        , m_code(std::move(code)) {}

    const std::string& code() const noexcept { return m_code; }

private:
    std::string m_code;
};

// An operating-system failure with its native error number (errno on POSIX, GetLastError on
// Windows).
class SystemError : public std::runtime_error {
public:
    SystemError(int errorNumber, const std::string& message)
        : std::runtime_error(message)
        , m_errorNumber(errorNumber) {}

    int errorNumber() const noexcept { return m_errorNumber; }

private:
    int m_errorNumber;
};

// Whether a native error number means that no more descriptors or handles can be opened
// (POSIX: EMFILE, ENFILE; Windows: ERROR_TOO_MANY_OPEN_FILES).
bool isDescriptorExhaustion(int errorNumber);
// The same for an error code: the C runtime's errno values (the generic category: EMFILE,
// ENFILE) and the system's own numbers (the system category) are read each by their own rules,
// as Windows numbers its errors apart from errno.
bool isDescriptorExhaustion(const std::error_code& error);

} // namespace platform
