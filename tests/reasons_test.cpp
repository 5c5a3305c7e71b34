// The system's errors as the programs say them after a file's or a port's
// message: Russian words for the common causes, converted as the programs'
// own text is; the system's own text, as its bytes, for the rest.
#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "program.hpp"
#include "world.hpp"

namespace bklink::testing {
namespace {

std::string said(int os_error, Encoding encoding = Encoding::utf8) {
    StringSink sink;
    Console out(sink, encoding, Buffering::immediate);
    out.print(": %s", {reason_words(os_error)});
    return sink.bytes;
}

TEST(Reasons, CommonErrnoValuesInRussian) {
    struct Case {
        int os_error;
        const char* words;
    };
    const Case cases[] = {
        {ENOENT, "нет такого файла"},
        {ENOTDIR, "часть пути - не папка"},
        {EISDIR, "это папка"},
        {ENAMETOOLONG, "слишком длинный путь"},
        {ELOOP, "слишком много ссылок"},
        {EMLINK, "слишком много ссылок"},
        {EACCES, "нет прав доступа"},
        {EPERM, "нет прав доступа"},
        {EROFS, "диск только для чтения"},
        {ENOSPC, "нет места на диске"},
        {EDQUOT, "нет места на диске"},
        {EMFILE, "слишком много открытых файлов"},
        {ENFILE, "слишком много открытых файлов"},
        {EBUSY, "занят другой программой"},
        {ETXTBSY, "занят другой программой"},
        {EIO, "ошибка ввода-вывода"},
        {ENXIO, "нет такого устройства"},
        {ENODEV, "нет такого устройства"},
        // None of them: the system's own text.
        {EINVAL, "Invalid argument"},
        {EOVERFLOW, "Value too large for defined data type"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.words);
        EXPECT_EQ(said(c.os_error), std::string(": ") + c.words);
    }
}

// Redirected, the words go out in code page 866 as the messages do; the
// system's text is ASCII and goes as it is.
TEST(Reasons, InCodePage866WhereTheMessagesAre) {
    EXPECT_EQ(said(EISDIR, Encoding::cp866), ": \xED\xE2\xAE \xAF\xA0\xAF\xAA\xA0");  // это папка
    EXPECT_EQ(said(EINVAL, Encoding::cp866), ": Invalid argument");
}

// A cause that the programs find themselves, and a failure that came with
// no word at all.
TEST(Reasons, EmptyNameAndNoWord) {
    StringSink sink;
    Console out(sink, Encoding::utf8, Buffering::immediate);
    World w;
    const OpenFile none = w.files->open_read("");
    out.print("%s|%s", {reason_words(open_failure("", none)), reason_words(SystemError{})});
    EXPECT_EQ(sink.bytes, "пустое имя|неизвестная ошибка");
}

}  // namespace
}  // namespace bklink::testing
