/*
 * Checks what UpdateError's factory functions report: each kind's position in the variant,
 * numbered 0 to 9 in the order the cases list them, and the exact Portuguese message built from
 * its fields. Field text goes into the message unchanged. write_message appends to a string that
 * already holds text. UpdateResult carries either a value or an UpdateError, whose kind is tested
 * with is<> and read with get<>.
 */
#include <gtest/gtest.h>

#include <cerrno>

#include "base/hash.h"
#include "updater/error.h"

namespace talmor::updater {
namespace {

// The disk case shows IoError::os rendering the system's text followed by "(os error N)". The CRC
// case shows crc_text(6699) printed as unpadded hex "1a2b", beside the expected string kept
// exactly as given.
TEST(UpdateErrorMessage, EveryKindInOrder) {
    struct Case {
        UpdateError error;
        std::size_t index;
        const char* message;
    } cases[] = {
        {UpdateError::network("timeout"), 0, "nao consegui falar com o servidor: timeout"},
        {UpdateError::bad_response("x"), 1, "o servidor respondeu algo que eu nao entendi: x"},
        {UpdateError::disk("C:/a b/it's.dat", IoError::os(EACCES)), 2,
         "erro de disco em 'C:/a b/it's.dat': Permission denied (os error 13)"},
        {UpdateError::crc_mismatch("data/x.dat", crc_text(6699), "00001a2b"), 3,
         "o arquivo 'data/x.dat' baixou corrompido (CRC 1a2b, esperado 00001a2b)"},
        {UpdateError::suspicious_path("/../evil"), 4, "caminho suspeito no manifest: '/../evil'"},
        {UpdateError::signature_rejected("assinatura nao confere"), 5,
         "a lista de arquivos do servidor foi recusada na conferência de segurança: "
         "assinatura nao confere"},
        {UpdateError::hash_mismatch("a.dat"), 6,
         "o arquivo 'a.dat' chegou diferente do publicado e foi apagado"},
        {UpdateError::host_not_allowed("ftp://x"), 7,
         "endereço de download fora dos servidores do Talmor: 'ftp://x'"},
        {UpdateError::removed_by_antivirus("otclient.exe"), 8,
         "O antivírus removeu um arquivo do jogo (otclient.exe). Libere a pasta do Talmor no "
         "antivírus e clique em Reparar."},
        {UpdateError::blocked_by_windows("data/x.dat"), 9,
         "O Windows bloqueou um arquivo do jogo (data/x.dat). Feche o jogo, se estiver aberto. Se "
         "não estiver, libere a pasta do Talmor no antivírus e clique em Reparar."},
    };
    // EXPECT rather than ASSERT, so a wrong index or text in one case still lets the later cases
    // run and report.
    for (const auto& c : cases) {
        EXPECT_EQ(c.error.index(), c.index);
        EXPECT_EQ(c.error.message(), c.message);
    }
}

TEST(UpdateErrorMessage, EmptyFieldsAndVerbatimText) {
    EXPECT_EQ(UpdateError::network("").message(), "nao consegui falar com o servidor: ");
    // No escaping or trimming of the field text.
    EXPECT_EQ(UpdateError::bad_response("  {\"a\"}\n").message(),
              "o servidor respondeu algo que eu nao entendi:   {\"a\"}\n");
    // An IoError::other carries only its text, so no "(os error N)" suffix follows it.
    EXPECT_EQ(UpdateError::disk("p", IoError::other("corrupt deflate stream")).message(),
              "erro de disco em 'p': corrupt deflate stream");
}

TEST(UpdateErrorMessage, WriteMessageAppendsToSink) {
    std::string sink = "> ";
    // The prefix stays in front: the message is appended to the sink, not written over it.
    UpdateError::hash_mismatch("x").write_message(sink);
    EXPECT_EQ(sink, "> o arquivo 'x' chegou diferente do publicado e foi apagado");
}

TEST(UpdateErrorResult, CarriesEitherSide) {
    UpdateResult<int> ok = 5;
    UpdateResult<int> bad = err(UpdateError::hash_mismatch("x"));
    ASSERT_TRUE(ok.ok());
    EXPECT_EQ(*ok, 5);
    ASSERT_FALSE(bad.ok());
    EXPECT_TRUE(bad.error().is<kind::HashMismatch>());
    EXPECT_EQ(bad.error().get<kind::HashMismatch>()->path, "x");
}

}  // namespace
}  // namespace talmor::updater
