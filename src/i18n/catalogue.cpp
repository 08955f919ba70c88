/*
 * Holds the translation catalogue as constant tables and hands it to the i18n loader. Each
 * language is a tag with a table of English key and translated text pairs. Keys are matched
 * exactly and case-sensitively, so "device missing" and "Device missing" are separate entries.
 * Whole composite texts, such as the export header rows, are also single keys.
 */
#include "i18n/catalogue.h"

namespace velmor::i18n {
namespace {

// Init rejects an empty key, an empty text or a repeated key, and then loads no catalogue at all.
// A new entry therefore needs a key not already in this table, compared with case kept.
constexpr Entry kRussian[] = {
    {"alarm", "Тревога"},
    {"error", "Ошибка"},
    {"device found", "Найдено устройство"},
    {"normal state", "Нормальное состояние"},
    {"fault", "Неисправность"},
    {"device off", "Устройство выключено"},
    {"device missing", "Устройство отсутствует"},
    {"block opening", "Корпус вскрыт"},
    {"remote control", "Дистанционный контроль"},
    {"cable short circuit", "Короткое замыкание"},
    {"cable break", "Обрыв кабеля"},
    {"circle broken", "Проблемы с подключением"},
    {"broken circle restored", "Подключение восстановлено"},
    {"log entry", "запись журнала"},
    {"Device missing", "Устройство отсутствует"},
    {"Device changed", "Устройство изменено"},
    {"Device found", "Устройство найдено"},
    {"Found new device", "Найдено новое устройство"},
    {"Unable to update circle", "Не удалось обновить подключение"},
    {"Circle now active again", "Подключение снова активно"},
    {"Unable to update device status", "Не удалось обновить статус устройства"},
    {"Circle is broken", "Проблемы с подключением"},
    {"Circle reconnect successful", "Успешное переподключение"},
    {"Broken circle restored", "Подключение восстановлено"},
    {"remote control starts", "Запуск дистанционного контроля"},
    {"Alarm state", "Тревога"},
    {"Normal state after alarm", "Нормальное состояние после тревоги"},
    {"Fault state", "Неисправность"},
    {"Normal state after fault", "Нормальное состояние после неисправности"},
    {"Off state", "Выключен"},
    {"Normal state after off", "Нормальное состояние после выключения"},
    {"Block opening state", "Корпус вскрыт"},
    {"Normal state after block opening", "Корпус закрыт"},
    {"Cable short circuit state", "Короткое замыкание"},
    {"Normal state after cable short circuit", "Нормальное состояние после короткого замыкания"},
    {"Cable break state", "Обрыв кабеля"},
    {"Normal state after cable break", "Нормальное состояние после обрыва кабеля"},
    {"Unknown", "Неизвестное устройство"},
    {"Number", "Номер"},
    {"Date/Time", "Дата/Время"},
    {"Type", "Тип"},
    {"Connection", "Подключение"},
    {"Device", "Устройство"},
    {"Address", "Адрес"},
    {"Port", "Канал"},
    {"Message", "Сообщение"},
    {"Number;Date/Time;Type;Connection;Device;Address;Port;Message",
     "Номер;Дата/Время;Тип;Подключение;Устройство;Адрес;Канал;Сообщение"},
    {"<tr><th>Number</th><th>Date/Time</th><th>Type</th><th>Connection</th><th>Device</th>"
     "<th>Address</th><th>Port</th><th>Message</th></tr>",
     "<tr><th>Номер</th><th>Дата/Время</th><th>Тип</th><th>Подключение</th><th>Устройство</th>"
     "<th>Адрес</th><th>Канал</th><th>Сообщение</th></tr>"},
    {"Events", "События"},
    {"activate/deactivate", "Активация/Деактивация"},
    {"enable device", "Активация устройства"},
    {"disable device", "Деактивация устройства"},
    {"enable circle", "Активация подключения"},
    {"disable circle", "Деактивация подключения"},
    // Model names (the S family's group name is never shown).
    {"Velmor-KB", "ВЕЛМОР-КБ"},
    {"Velmor-S1", "ВЕЛМОР-С1"},
    {"Velmor-S2", "ВЕЛМОР-С2"},
    {"Velmor-S3", "ВЕЛМОР-С3"},
    {"Velmor-S4", "ВЕЛМОР-С4"},
    {"Velmor-Q", "ВЕЛМОР-КЬЮ"},
    {"Velmor-T", "ВЕЛМОР-Т"},
    {"Velmor-T1", "ВЕЛМОР-Т1"},
    {"Velmor-T2", "ВЕЛМОР-Т2"},
};

// Match compares each tag with a lower-cased primary subtag, so a tag here must be lower case with
// no region part. The first language is also the fallback for any name that matches none.
constexpr Language kLanguages[] = {{"ru", kRussian}};

}  // namespace

// The arrays are constexpr with static storage, so the returned span and the string_views in it
// stay valid for the whole process.
std::span<const Language> Catalogue() { return kLanguages; }

}  // namespace velmor::i18n
