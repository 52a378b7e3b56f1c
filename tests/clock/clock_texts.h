// What M24_Clock prints around its work, as a user sees it in a UTF-8 terminal.
#pragma once

#include <string>

namespace clocktexts {

const std::string kStars = "*****************************************************************\n";
const std::string kBanner = kStars +
                            "* M24_Clock (версия 1.4)                                        *\n"
                            "* Консольная утилита для контроля частоты                       *\n"
                            "* тактовых импульсов АЦП на внешнем разъёме преобразователя M24 *\n" +
                            kStars + "\n";
const std::string kPrompt = "\n Для выхода из программы нажмите клавишу 'ESCAPE' ...\n\n";
const std::string kDone = "\n\n Работа утилиты была успешно завершена!!!\n";

}  // namespace clocktexts
