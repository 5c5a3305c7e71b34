/*
 * Handles what surrounds a transfer: answering the information options, measuring and splitting
 * file names, putting failures into words and ending the run. A run's status passes through
 * finish_run(), which hands ordinary ones back untouched and, for EXIT_STOPPED, asks the line what
 * stopped it. A port problem goes on to report(), which takes the port's name from com_name() and
 * the system's reason from reason_words(); without a problem the stop is treated as an
 * interruption.
 */
#include "program.hpp"

#include <cwchar>

namespace bklink {

// Any base other than COM2_BASE is named COM1. The result also completes the variable name
// BKLINK_%s in the messages of report(), so it has to stay in that form.
const char* com_name(int base) {
    return base == COM2_BASE ? "COM2" : "COM1";
}

// Takes one character off the front per pass, and at least one byte, so the loop ends on any
// input. "ПРИВЕТ.BIN" in UTF-8 is 16 bytes: six steps of two bytes and four of one, which gives
// 10.
std::size_t name_characters(std::string_view name) {
    std::size_t characters = 0;
    std::mbstate_t state{};
    while (!name.empty()) {
        std::size_t length = std::mbrtowc(nullptr, name.data(), name.size(), &state);
        // Both error results are huge as unsigned lengths and must be caught before
        // remove_prefix(), which may not take off more than is left. The conversion state is no
        // longer fit for the next character after either, hence the reset.
        if (length == static_cast<std::size_t>(-1) || length == static_cast<std::size_t>(-2)) {
            // Not a character, or the start of one cut off by the end: its
            // first byte stands for itself.
            state = std::mbstate_t{};
            length = 1;
        } else if (length == 0) {
            // mbrtowc reports a NUL as length 0; removing nothing would keep the loop on the same
            // byte for ever.
            length = 1;  // a NUL byte
        }
        ++characters;
        name.remove_prefix(length);
    }
    return characters;
}

std::size_t own_name_start(std::string_view path, PathSyntax syntax) {
    std::size_t start = 0;
    if (syntax == PathSyntax::dos && path.size() >= 2 && path[1] == ':') {
        // Setting bit 0x20 turns 'A' (0x41) into 'a' (0x61); what is not a letter stays outside a
        // to z, so "1:X" has no drive.
        const char drive = static_cast<char>(path[0] | 0x20);  // a to z, folded
        if (drive >= 'a' && drive <= 'z') {
            start = 2;
        }
    }
    const std::size_t separator =
        path.find_last_of(syntax == PathSyntax::dos ? std::string_view("/\\") : "/");
    // "A:GAME.PBK" has no separator and gives 2; "A:\DIR\GAME.PBK" has its last one at 6 and gives
    // 7. A path that ends in a separator gives its own size, which leaves an empty name.
    return separator != std::string_view::npos && separator >= start ? separator + 1 : start;
}

bool answer_info_option(int argc, const char* const argv[], const ProgramInfo& info, Console& out) {
    if (argc < 2) {
        return false;
    }
    const std::string_view option = argv[1];
    if (option == "--version") {
        out.print("%s (bklink) %s\n", {info.name, BKLINK_VERSION});
        return true;
    }
    if (option == "--ports") {
        info.list_ports(out);
        return true;
    }
    if (option == "--help" || option == "-h") {
        out.print(info.help, {info.ports});
        // BKLINK_MANUAL: where the build puts the manual, %s for the name.
        out.print("\nMessages are Russian.  The manual: " BKLINK_MANUAL "\n",
                  {info.name, info.name});
        return true;
    }
    return false;
}

// A cause with words of its own returns at once. Cause::none, and Cause::other with an empty
// system text, break out of the switch and get the unknown-error text at the end.
PrintArg reason_words(const SystemError& why) {
    switch (why.cause) {
        case Cause::none:
            break;  // no failure was told: nothing better to say than below
        case Cause::other: {
            // This text lasts only until the next os_error_text() call, so print the result before
            // asking about another code.
            const char* text = os_error_text(why.code);
            if (*text != '\0') {
                return text;
            }
            break;
        }
        case Cause::no_file:
            return PrintArg::own("нет такого файла");
        case Cause::no_folder:
            return PrintArg::own("нет такой папки");
        case Cause::no_drive:
            return PrintArg::own("нет такого диска");
        case Cause::not_folder:
            return PrintArg::own("часть пути - не папка");
        case Cause::is_folder:
            return PrintArg::own("это папка");
        case Cause::empty_name:
            return PrintArg::own("пустое имя");
        case Cause::bad_name:
            return PrintArg::own("недопустимое имя");
        case Cause::name_too_long:
            return PrintArg::own("слишком длинный путь");
        case Cause::too_many_links:
            return PrintArg::own("слишком много ссылок");
        case Cause::permission:
            return PrintArg::own("нет прав доступа");
        case Cause::read_only:
            return PrintArg::own("диск только для чтения");
        case Cause::no_space:
            return PrintArg::own("нет места на диске");
        case Cause::too_many_open:
            return PrintArg::own("слишком много открытых файлов");
        case Cause::busy:
            return PrintArg::own("занят другой программой");
        case Cause::not_ready:
            return PrintArg::own("диск не готов");
        case Cause::io_error:
            return PrintArg::own("ошибка ввода-вывода");
        case Cause::no_device:
            return PrintArg::own("нет такого устройства");
    }
    return PrintArg::own("неизвестная ошибка");
}

SystemError open_failure(const char* name, const OpenFile& f) {
    return *name == '\0' ? SystemError{Cause::empty_name, 0} : f.why();
}

namespace {

void report(Console& out, int base, const PortProblem& e) {
    const char* com = com_name(base);
    // Worked out for every fault, though only permission, setup, ioport_permission and lost print
    // it. An os_error of 0 becomes Cause::none and so reads as an unknown error.
    const PrintArg reason = reason_words(e.os_error);
    switch (e.fault) {
        case PortFault::not_found:
            out.print("\nПорт %s (%s) не найден\n", {com, e.device});
            out.print("Укажите устройство в переменной BKLINK_%s\n", {com});
            break;
        case PortFault::permission:
            out.print("\nНет доступа к порту %s (%s): %s\n", {com, e.device, reason});
            out.print("Добавьте себя в группу dialout и войдите в систему заново\n");
            break;
        case PortFault::busy:
            out.print("\nПорт %s (%s) занят другой программой\n", {com, e.device});
            if (e.holder_pid != 0) {
                // The holder names itself: another program chose that name.
                out.print("Его держит %s (PID %s)\n",
                          {PrintArg::shown(e.holder), decimal(e.holder_pid).view()});
            }
            break;
        // One argument list serves both formats, so each must keep its two %s in the same order:
        // port name, then device.
        case PortFault::console:
        case PortFault::own_terminal:
            out.print(
                e.fault == PortFault::console
                    ? "\nПорт %s (%s) - системная консоль, его нельзя перенастраивать\n"
                    : "\nПорт %s (%s) - терминал самой программы, его нельзя перенастраивать\n",
                {com, e.device});
            out.print("Укажите другое устройство в переменной BKLINK_%s\n", {com});
            break;
        case PortFault::not_serial:
            out.print("\nПорт %s (%s) - не последовательный порт\n", {com, e.device});
            break;
        case PortFault::setup:
            out.print("\nПорт %s (%s) не настраивается: %s\n", {com, e.device, reason});
            break;
        case PortFault::rate_refused:
            out.print("\nПорт %s (%s) не дает скорость %s бит/с\n",
                      {com, e.device, decimal(e.rate_asked).view()});
            break;
        case PortFault::rate_off:
            out.print("\nПорт %s (%s) дает %s бит/с вместо %s бит/с\n",
                      {com, e.device, decimal(e.rate_got).view(), decimal(e.rate_asked).view()});
            break;
        case PortFault::no_ioport:
            out.print(
                "\nПорт %s (%s): прямой доступ к регистрам порта в этой сборке не поддерживается\n",
                {com, e.device});
            out.print("Укажите устройство в переменной BKLINK_%s\n", {com});
            break;
        case PortFault::ioport_permission:
            out.print("\nНет доступа к регистрам порта %s (%s): %s\n", {com, e.device, reason});
            out.print("Нужны права root или CAP_SYS_RAWIO\n");
            break;
        case PortFault::no_uart:
            out.print("\nПорт %s: по адресу %s нет UART\n", {com, e.device});
            break;
        case PortFault::lost:
            out.print("\nСвязь с портом %s (%s) потеряна: %s\n", {com, e.device, reason});
            break;
    }
}

}  // namespace

int finish_run(Line& line, int status) {
    if (status != EXIT_STOPPED) {
        return status;
    }
    // The problem is looked at first and wins over an interruption. With no problem the stop
    // counts as an interruption, so a sequence may return EXIT_STOPPED only when its line has
    // stopped; otherwise the run would end as interrupted with status 128 + 0.
    if (const PortProblem* problem = line.problem(); problem != nullptr) {
        report(line.out(), line.BASE, *problem);
        return problem->fault == PortFault::lost ? EXIT_LINE : EXIT_PORT;
    }
    // The interruption may have come while in_port() was waiting with RTS on, which invites the
    // BK-0010 to send; RTS goes off before the message is printed.
    line.drop_modem_lines();
    line.out().print("\nПрервано\n");
    // SIGINT, number 2, gives 130.
    return EXIT_SIGNAL_BASE + line.interruption();
}

}  // namespace bklink
