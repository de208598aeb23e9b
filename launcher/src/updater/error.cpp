/*
 * Renders an UpdateError as its player-facing Portuguese text. write_message visits the held kind
 * with one lambda per kind and appends that kind's fixed wording with its fields spliced in;
 * message() builds a fresh string through it. Each kind of the variant has its lambda here, so a
 * kind added to Kind without one makes std::visit fail to compile.
 */
#include "updater/error.h"

namespace talmor::updater {

namespace {

// Merges the given lambdas into one callable that carries all of their operator() overloads, so
// std::visit calls the one taking the held kind's type.
template <class... Ts>
struct Overloaded : Ts... {
    using Ts::operator()...;
};
// Deduction guide: lets Overloaded{...} take its base types from the lambdas passed, which have no
// names to write.
template <class... Ts>
Overloaded(Ts...) -> Overloaded<Ts...>;

}  // namespace

// Appends to `s` without clearing it, so a caller can add the text to a string it is already
// building.
void UpdateError::write_message(std::string& s) const {
    std::visit(
        Overloaded{
            [&](const kind::Network& k) { s += "nao consegui falar com o servidor: " + k.reason; },
            [&](const kind::BadResponse& k) {
                s += "o servidor respondeu algo que eu nao entendi: " + k.reason;
            },
            [&](const kind::Disk& k) {
                s += "erro de disco em '" + k.path + "': " + k.error.text();
            },
            [&](const kind::CrcMismatch& k) {
                // The CRC texts go in as given, with no formatting of their own.
                s += "o arquivo '" + k.path + "' baixou corrompido (CRC " + k.got + ", esperado " +
                     k.expected + ")";
            },
            [&](const kind::SuspiciousPath& k) {
                s += "caminho suspeito no manifest: '" + k.path + "'";
            },
            [&](const kind::SignatureRejected& k) {
                s += "a lista de arquivos do servidor foi recusada na conferência de segurança: " +
                     k.reason;
            },
            [&](const kind::HashMismatch& k) {
                s += "o arquivo '" + k.path + "' chegou diferente do publicado e foi apagado";
            },
            [&](const kind::HostNotAllowed& k) {
                s += "endereço de download fora dos servidores do Talmor: '" + k.address + "'";
            },
            [&](const kind::RemovedByAntivirus& k) {
                s += "O antivírus removeu um arquivo do jogo (" + k.label +
                     "). Libere a pasta do Talmor no antivírus e clique em Reparar.";
            },
            [&](const kind::BlockedByWindows& k) {
                s += "O Windows bloqueou um arquivo do jogo (" + k.label +
                     "). Feche o jogo, se estiver aberto. Se não estiver, libere a pasta do Talmor "
                     "no antivírus e clique em Reparar.";
            },
        },
        kind_);
}

// Starts from an empty string, so the result is the message alone.
std::string UpdateError::message() const {
    std::string s;
    write_message(s);
    return s;
}

}  // namespace talmor::updater
