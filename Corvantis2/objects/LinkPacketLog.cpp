// The packet log of a Link: the link engine records every packet of the link, and a logger
// thread writes the records as text lines to a file.
#include <cstring>

#include "Corvantis2/common/aPacketDebug.h"
#include "Corvantis2/unix/unix_time.h"
#include "Link.h"
#include "LinkImpl.h"

namespace Veltrona {
namespace Corvantis {

namespace {

const uint32_t kIdleLoggerMS = 5;
const char kStartText[] = "START"; // written with its terminating zero

void sWriteEntry(aFileRef file, uint8_t type, uint8_t length, const uint8_t *bytes) {
    char line[aPACKETLOG_LINE_MAX];
    const size_t size = aPacketLog_FormatLine(type, length, bytes, line, sizeof line);
    // One write per line, so lines of loggers sharing a file never interleave.
    size_t written = 0;
    aFile_Write(file, reinterpret_cast<const uint8_t *>(line), size, &written);
}

} // namespace

void Link::impl::readDebugBuffer(aFileRef file, uint32_t link) {
    // Room for any entry: a text longer than the buffer would stay in the ring for good.
    uint8_t buffer[aPACKETLOG_MAX_ENTRY];
    uint8_t type = 0;
    uint8_t length = sizeof buffer;
    aErr err = aLink_PacketDebug_Read(link, &type, &length, buffer);
    if (err == aErrNone) {
        sWriteEntry(file, type, length, buffer);
        return;
    }
    // An empty log, and a link that is gone, must not make the logger spin.
    aTime_MSSleep(kIdleLoggerMS);
}

void Link::impl::drainPacketLog(aPacketLog *log, void *reference) {
    impl *d = static_cast<impl *>(reference);
    if (!d->logger)
        return;
    aLogger_Disable(d->logger.get());
    aFileRef file = aLogger_GetFile(d->logger.get());
    uint8_t buffer[aPACKETLOG_MAX_ENTRY];
    uint8_t type = 0;
    uint8_t length = sizeof buffer;
    while (aPacketLog_Get(log, &type, &length, buffer) == aErrNone) {
        sWriteEntry(file, type, length, buffer);
        length = sizeof buffer;
    }
}

void Link::impl::flushPacketLog() {
    if (!logger || loggerLink != id || id == 0)
        return;
    aLogger_Disable(logger.get());
    aFileRef file = aLogger_GetFile(logger.get());
    uint8_t buffer[aPACKETLOG_MAX_ENTRY];
    uint8_t type = 0;
    uint8_t length = sizeof buffer;
    while (aLink_PacketDebug_Read(id, &type, &length, buffer) == aErrNone) {
        sWriteEntry(file, type, length, buffer);
        length = sizeof buffer;
    }
}

void Link::impl::closePacketLog() {
    logger.reset();
    loggerLink = 0;
}

aErr Link::enablePacketLog(const char *path) {
    impl &d = *m_impl;
    if (d.id == 0)
        return aErrConfiguration;
    aErr err = aLink_PacketDebug_Enable(d.id);
    if (err != aErrNone)
        return err;
    // A logger follows its link: after a reconnection it writes the new link's log into the
    // same file. Otherwise an existing logger keeps its file and a new path is ignored.
    std::string file = path != nullptr ? path : "";
    if (d.logger && d.loggerLink != d.id) {
        d.closePacketLog();
        file = d.loggerPath;
    }
    if (!d.logger) {
        if (file.empty())
            return aErrNone;
        d.logger.reset(aLogger_Create(d.id, impl::readDebugBuffer, file.c_str()));
        if (!d.logger)
            return aErrNone; // the file cannot be opened: the link goes on without a logger
        d.loggerPath = file;
        d.loggerLink = d.id;
        aLink_PacketDebug_AddDrain(d.id, impl::drainPacketLog, &d);
    }
    err = aLogger_Enable(d.logger.get());
    if (err == aErrNone)
        aLink_PacketDebug_Write(d.id, aPACKETLOG_TEXT, sizeof kStartText,
                                reinterpret_cast<const uint8_t *>(kStartText));
    return err;
}

aErr Link::disablePacketLog() {
    impl &d = *m_impl;
    if (d.id == 0)
        return aErrConfiguration;
    aLink_PacketDebug_Disable(d.id);
    if (!d.logger)
        return aErrParam;
    return aLogger_Disable(d.logger.get());
}

void Link::setPacketLogPath(const char *path) {
    m_impl->autoLogPath = path != nullptr ? path : "";
}

} // namespace Corvantis
} // namespace Veltrona
