/*
 * Keeps the wording of the checker pages in one macro list that is expanded three times: into the
 * fields of the struct here, into assignments in NewCatalog, and into the members of the template
 * value in handler.cpp. The handler builds one catalog when it is constructed and gives it to the
 * templates as T. A default-constructed catalog has the fields but only empty strings, so
 * NewCatalog is the way to get a usable one. Failures reach the page through safeError, which
 * answers with one of four texts and so never shows a service's own error message.
 */
#pragma once
// The fixed Russian texts of the entrance checker pages. The templates and the handler name them by
// field; the list below is the one place they are written.

#include <string>
#include <string_view>

#include "common/platform/base/error.h"

namespace norva::checker::web {

// X(field, text) for every text, in field order.
#define NORVA_CHECKER_CATALOG_TEXTS(X)                                                                       \
  X(AllowedDescription, "Билет погашен. Повторный проход по нему будет отклонён.")                          \
  X(AllowedThisDoor,                                                                                         \
    "Гость уже пропущен этим входом по этому скану: ответ не дошёл до экрана. Билет погашен один раз.")       \
  X(AllowedTitle, "Проход разрешён")                                                                         \
  X(AuthCopy, "Введите PIN-код сотрудника для открытия рабочей сессии checker.")                             \
  X(AuthTitle, "Вход в Norva")                                                                               \
  X(CameraDenied, "Нет доступа к камере. Разрешите камеру в настройках браузера или используйте ручной ввод.") \
  X(CameraRunning, "Камера включена. Наведите её на QR-код.")                                                \
  X(CameraSecure,                                                                                            \
    "Браузер блокирует камеру на небезопасном HTTP-адресе. Используйте HTTPS, HID-сканер или ручной ввод.")  \
  X(CameraStart, "Включить камеру")                                                                          \
  X(CameraStop, "Выключить камеру")                                                                          \
  X(CameraUnavailable,                                                                                       \
    "Автосканирование камерой не поддерживается этим браузером. Используйте системный сканер или ручной "    \
    "ввод.")                                                                                                 \
  X(ChangeSection, "Сменить проход")                                                                         \
  X(Checking, "Проверяем билет…")                                                                            \
  X(CheckBusy, "Edge занят: проверка уйдёт снова через {} с.")                                                \
  X(ChecksToConfirm, "Сканы до вашего входа: {}")                                                         \
  X(ChecksToConfirmAction, "Подтвердить и проверить")                                                        \
  X(ChecksToConfirmText,                                                                                     \
    "Эти билеты отсканированы в сессии другого сотрудника и ещё не проверены. Если эти гости проходят "      \
    "через вас, подтвердите: проверка уйдёт от вашего имени.")                                              \
  X(ChecksWaiting, "Ждут проверки: {}")                                                                      \
  X(ChecksWaitingSignIn,                                                                                     \
    "Коды сохранены на этом устройстве. После входа по PIN они уйдут на проверку по порядку; сотруднику, "   \
    "который их не сканировал, они будут показаны для подтверждения.")                                      \
  X(Clear, "C")                                                                                              \
  X(CloseShift, "Закрыть личную смену")                                                                      \
  X(CloudVersion, "Версия Cloud")                                                                            \
  X(Confirm, "Проверить билет")                                                                              \
  X(DeleteDigit, "⌫")                                                                                        \
  X(DeniedSectionTag, "У входной секции не настроен тег доступа. Обратитесь к менеджеру.")                   \
  X(DeniedTagMismatch, "Категория билета не подходит для этой входной секции.")                              \
  X(DeniedTicketNA, "Билет уже использован, аннулирован или больше не активен.")                             \
  X(DeniedTicketNF, "Билет с таким номером не найден. Проверьте код и повторите сканирование.")              \
  X(DeniedTicketUsed, "Билет уже использован. Повторный проход по нему запрещён.")                            \
  X(DeniedTicketVoided, "Билет аннулирован. Проход по нему запрещён.")                                        \
  X(DeniedTitle, "Проход запрещён")                                                                          \
  X(EdgeUnpaired, "Edge не привязан к ресторану. Завершите привязку устройства перед входом.")               \
  X(HistoryEmpty, "Проверок в этой сессии сотрудника пока нет.")                                             \
  X(HistoryTitle, "История проверок")                                                                        \
  X(InputLabel, "QR-код или номер билета")                                                                   \
  X(InputPlaceholder, "NVT1:…")                                                                              \
  X(InvalidCode, "Введите полный QR-код NVT1 или номер билета.")                                             \
  X(InvalidPIN, "PIN-код не принят. Проверьте код сотрудника и повторите вход.")                             \
  X(Lock, "Заблокировать")                                                                                   \
  X(NoEmployees, "Вход по PIN недоступен: добавьте активных сотрудников ресторана в Cloud.")                 \
  X(NoConnection, "Нет связи с Edge")                                                                         \
  X(NoConnectionScan, "Проверка не дошла до Edge. Нажмите «Проверить билет», когда связь вернётся.")        \
  X(NoSalesPoint, "Устройство не привязано к точке продаж. Назначьте активную точку продаж в Cloud.")        \
  X(NotReady, "Не готов")                                                                                    \
  X(OpenShiftAction, "Открыть смену")                                                                        \
  X(OpenShiftCopy,                                                                                           \
    "Это первая обязательная операция после входа по PIN. Проверка билетов доступна только в личной смене "  \
    "сотрудника.")                                                                                           \
  X(OpenShiftTitle, "Откройте личную смену")                                                                 \
  X(PermissionDenied, "У вас нет достаточных прав для этого действия.")                                      \
  X(PinNoConnection, "Нет связи с Edge: PIN не проверен. Введите его ещё раз.")                               \
  X(PinLocked, "Ввод PIN заблокирован после неверных попыток. Повторите вход через {} с.")                  \
  X(PosVersion, "Версия POS")                                                                                \
  X(Ready, "Готов")                                                                                          \
  X(RequestFailed, "Операция чекера не выполнена.")                                                          \
  X(Section, "Входная секция")                                                                               \
  X(SectionNotSelected, "Проход не выбран")                                                                  \
  X(SectionPlaceholder, "Выберите проход")                                                                   \
  X(SectionRequired, "Перед первой проверкой выберите секцию-проход.")                                       \
  X(SectionRequiredShort, "Нужен проход")                                                                    \
  X(SelectSection, "Выбрать проход")                                                                         \
  X(SessionRequired, "Сессия истекла. Войдите по PIN повторно.")                                             \
  X(Subtitle, "Сканируйте QR или введите номер билета. Проверка выполняется локально на Edge.")              \
  X(TicketNumber, "Билет №")                                                                                  \
  X(Title, "Проверка билетов")

// A row added to the list becomes a field, gets its text and reaches the templates without another
// edit. Renaming is different: code that writes t.PinLocked stops compiling, but DeniedFunction
// finds DeniedTagMismatch, InvalidCode, DeniedTicketNF, DeniedTicketNA and DeniedSectionTag by
// strings, and the templates also go by name, so those places must be changed together with the
// row. The object must outlive what is taken from it, since safeError returns a reference into it
// and the page data holds a pointer to it.
struct catalog {
// Takes the name and drops the text, so X(Clear, "C") becomes std::string Clear; and the text is
// assigned later. A long text may be written as several adjacent literals, which the compiler
// joins as they stand: in CameraUnavailable the first piece must end in a blank or two words would
// run together. Texts with {} are stored with the braces. PinLocked is formatted with a single
// argument, the wait, and its pattern is checked only when it is used, so a second placeholder
// there would fail at run time and not in the build.
#define NORVA_CHECKER_CATALOG_FIELD_(field, text) std::string field;
  // The helper macro is defined just before this expansion and removed right after it, so it does
  // not leak into the files that include this header. The list macro itself has to stay defined,
  // because catalog.cpp and handler.cpp expand it again with helpers of their own. The field names
  // matter beyond C++: CatalogValue turns each into a string and uses it as the member name, so a
  // template must spell a text exactly as the field is spelled, capitals included.
  NORVA_CHECKER_CATALOG_TEXTS(NORVA_CHECKER_CATALOG_FIELD_)
#undef NORVA_CHECKER_CATALOG_FIELD_
};

// The catalog with its texts.
catalog NewCatalog();

// The text of a PIN login refused for too many wrong PINs: PinLocked with the wait (whole seconds).
std::string pinLockedMessage(const catalog& t, std::string_view wait_seconds);

// The text shown for a failed service call, by the error's classification: a session failure (401),
// a refused permission (403 or "PERMISSION_DENIED"), a refused input (the invalid-operation kind),
// else the generic failure.
const std::string& safeError(const catalog& t, const Error& err);

}  // namespace norva::checker::web
