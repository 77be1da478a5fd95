/*
 * Turns a numeric SEFAZ return code into what a user or caller needs: a Portuguese description,
 * one of three outcomes, and the outcome's display word. The description comes from a constant
 * table searched by binary search, so the table's ascending order is a precondition of the lookup.
 * The outcome comes from a separate switch that never consults the table, which means a new code
 * may need an edit in both places. The code -1 stands outside the table and is handled explicitly
 * by both functions as still being processed. Nothing here keeps mutable state, so the functions
 * can be called in any order and give the same answer for the same code.
 */
#include "sefazreturntext.h"

#include <algorithm>
#include <iterator>

namespace quillmark {

namespace {

// One row of the lookup table. It stays a plain aggregate of an integer and a pointer so that the
// whole array can be built from constants, with no QString constructed until a description is
// asked for.
struct ReturnCodeRow {
    // The search key. Each value must be greater than the one in the row before: a row out of
    // order could be missed by the binary search, and with a repeated code only the first row
    // would be found.
    int code;
    // Points at a string literal, which lives as long as the program, so nothing owns or frees it.
    // Each wording already begins with its own code and a dash, so it is shown without a further
    // prefix. A null here differs from a code with no row: 130 has a row and gets the generic
    // description, while 134 has none and comes back as the bare number "134".
    const char* text; // UTF-8; null: the code is listed but its wording is not known
};

// The return codes of SEFAZ's SAT-CF-e services, ascending. Written once from
// tests/data/tray/sat-return-codes.tsv; tst_sefazreturntext checks that the two agree.
// clang-format off
const ReturnCodeRow kReturnCodes[] = {
    {100, "100 - CF-e-SAT processado com sucesso"},
    {101, "101 - CF-e-SAT de cancelamento processado com sucesso"},
    {102, "102 - CF-e-SAT processado - verificar inconsistencias"},
    {103, "103 - CF-e-SAT de cancelamento processado – verificar inconsistências"},
    {104, "104 - Não Existe Atualização do Software"},
    {105, "105 - Lote recebido com sucesso"},
    {106, "106 - Lote Processado"},
    {107, "107 - Lote em Processamento"},
    {108, "108 - Lote não localizado"},
    {109, "109 - Serviço em Operação"},
    {110, "110 - Status SAT recebido com sucesso"},
    {111, "111 - Nova redação, efeitos a partir de 01.07.18: Erro no registro da assinatura do AC. Verificar dados."},
    {112, "112 - Assinatura do AC Registrada"},
    {113, "113 - Consulta cadastro com uma ocorrência"},
    {114, "114 - Consulta cadastro com mais de uma ocorrência"},
    {115, "115 - Solicitação de dados efetuada com sucesso"},
    {116, "116 - Atualização do SB pendente"},
    {117, "117 - Solicitação de Arquivo de Parametrização efetuada com sucesso"},
    {118, "118 - Logs extraídos com sucesso"},
    {119, "119 - Comandos da SEFAZ pendentes"},
    {120, "120 - Não existem comandos da SEFAZ pendentes"},
    {121, "121 - Certificado Digital criado com sucesso"},
    {122, "122 - CRT recebido com sucesso"},
    {123, "123 - Adiar transmissão do lote"},
    {124, "124 - Adiar transmissão do CF-e"},
    {125, "125 - CF-e de teste de produção emitido com sucesso"},
    {126, "126 - CF-e de teste de ativação emitido com sucesso"},
    {127, "127 - Erro na emissão de CF-e de teste de produção"},
    {128, "128 - Erro na emissão de CF-e de teste de ativação"},
    {129, "129 - Solicitações de emissão de certificados excedidas. (Somente ocorrerá no ambiente de testes)"},
    {130, nullptr}, // no public wording
    {131, nullptr}, // no public wording
    {132, nullptr}, // no public wording
    {133, nullptr}, // no public wording
    {199, "199 - Rejeição: Cupom cancelamento rejeitado"},
    {200, "200 - Rejeição: Status do equipamento SAT difere do esperado"},
    {201, "201 - Rejeição: Falha na Verificação da Assinatura do Número de segurança"},
    {202, "202 - Rejeição: Falha no reconhecimento da autoria ou integridade do arquivo digital"},
    {203, "203 - Rejeição: Emissor não Autorizado para emissão da CF-e-SAT"},
    {204, "204 - Rejeição: Duplicidade de CF-e-SAT"},
    {205, "205 - Rejeição: Equipamento SAT encontra-se Ativo"},
    {206, "206 - Rejeição: Hora de Emissão do CF-e-SAT posterior à hora de recebimento."},
    {207, "207 - Rejeição: CNPJ do emitente inválido"},
    {208, "208 - Rejeição: Equipamento SAT encontra-se Desativado"},
    {209, "209 - Rejeição: IE do emitente inválida"},
    {210, "210 - Rejeição: Intervalo de tempo entre o CF-e-SAT emitido e a emissão do respectivo CF-e-SAT de cancelamento é maior que 30 (trinta) minutos."},
    {211, "211 - Rejeição: CNPJ não corresponde ao informado no processo de transferência."},
    {212, "212 - Rejeição: Data de Emissão do CF-e-SAT posterior à data de recebimento."},
    {213, "213 - Rejeição: CNPJ-Base do Emitente difere do CNPJ-Base do Certificado Digital"},
    {214, "214 - Rejeição: Tamanho da mensagem excedeu o limite estabelecido"},
    {215, "215 - Rejeição: Falha no schema XML"},
    {216, "216 - Rejeição: Chave de Acesso difere da cadastrada"},
    {217, "217 - Rejeição: CF-e-SAT não consta na base de dados da SEFAZ"},
    {218, "218 - Rejeição: CF-e-SAT já esta cancelado na base de dados da SEFAZ"},
    {219, "219 - Rejeição: CNPJ não corresponde ao informado no processo de declaração de posse."},
    {220, "220 - Rejeição: Valor do rateio do desconto sobre subtotal do item (N) inválido."},
    {221, "221 - Rejeição: Aplicativo Comercial não vinculado ao SAT"},
    {222, "222 - Rejeição: Assinatura do Aplicativo Comercial inválida"},
    {223, "223 - Rejeição: CNPJ do transmissor do lote difere do CNPJ do transmissor da consulta"},
    {224, "224 - Rejeição: CNPJ da Software House inválido"},
    {225, "225 - Rejeição: Falha no Schema XML do lote de CFe"},
    {226, "226 - Rejeição: Código da UF do Emitente diverge da UF receptora"},
    {227, "227 - Rejeição: Erro na Chave de Acesso - Campo Id – falta a literal CFe"},
    {228, "228 - Rejeição: Valor do rateio do acréscimo sobre subtotal do item (N) inválido."},
    {229, "229 - Rejeição: IE do emitente não informada"},
    {230, "230 - Rejeição: IE do emitente não autorizada para uso do SAT"},
    {231, "231 - Alerta: IE do emitente não vinculada ao CNPJ"},
    {232, "232 - Rejeição: CNPJ do destinatário do CF-e-SAT de cancelamento diferente daquele do CF-e-SAT a ser cancelado."},
    {233, "233 - Rejeição: CPF do destinatário do CF-e-SAT de cancelamento diferente daquele do CF-e-SAT a ser cancelado."},
    {234, "234 - Alerta: Razão Social/Nome do destinatário em branco"},
    {235, "235 - Rejeição: CNPJ do destinatario Invalido"},
    {236, "236 - Rejeição: Chave de Acesso com dígito verificador inválido"},
    {237, "237 - Rejeição: CPF do destinatario Invalido"},
    {238, "238 - Rejeição: CNPJ do emitente do CF-e-SAT de cancelamento diferente do CNPJ do CF-e-SAT a ser cancelado."},
    {239, "239 - Rejeição: Versão do arquivo XML não suportada"},
    {240, "240 - Rejeição: Valor total do CF-e-SAT de cancelamento diferente do Valor total do CF-e-SAT a ser cancelado."},
    {241, "241 - Rejeição: diferença de transmissão e recebimento da mensagem superior a 5 minutos."},
    {242, "242 - Alerta: CFe dentro do lote estão fora de ordem."},
    {243, "243 - Rejeição: XML Mal Formado"},
    {244, "244 - Rejeição: CNPJ do Certificado Digital difere do CNPJ da Matriz e do CNPJ do Emitente"},
    {245, "245 - Rejeição: CNPJ Emitente não autorizado para uso do SAT"},
    {246, "246 - Rejeição: Campo cUF inexistente no elemento cfeCabecMsg do SOAP Header"},
    {247, "247 - Rejeição: Sigla da UF do Emitente diverge da UF receptora"},
    {248, "248 - Rejeição: UF do Recibo diverge da UF autorizadora"},
    {249, "249 - Rejeição: UF da Chave de Acesso diverge da UF receptora"},
    {250, "250 - Rejeição: UF informada pelo SAT, não é atendida pelo Web Service"},
    {251, "251 - Rejeição: Certificado enviado não confere com o escolhido na declaração de posse"},
    {252, "252 - Rejeição: Ambiente informado diverge do Ambiente de recebimento"},
    {253, "253 - Rejeição: Digito Verificador da chave de acesso composta inválida"},
    {254, "254 - Rejeição: Elemento cfeCabecMsg inex"},
    {255, "255 - Rejeição: CSR enviado inválido"},
    {256, "256 - Rejeição: CRT enviado inválido"},
    {257, "257 - Rejeição: Número do série do equipamento inválido"},
    {258, "258 - Rejeição: Data e/ou hora do envio inválida"},
    {259, "259 - Rejeição: Versão do leiaute inválida"},
    {260, "260 - Rejeição: UF inexistente"},
    {261, "261 - Rejeição: Assinatura digital não encontrada"},
    {262, "262 - Rejeição: CNPJ da software house não está ativo"},
    {263, "263 - Rejeição: CNPJ do contribuinte não está ativo"},
    {264, "264 - Rejeição: Base da receita federal está indisponível"},
    {265, "265 - Rejeição: Número de série inexistente no cadastro do equipamento"},
    {266, "266 - Falha na comunicação com a AC-SAT"},
    {267, "267 - Erro desconhecido na geração do certificado pela AC-SAT"},
    {268, "268 - Rejeição: Certificado está fora da data de validade."},
    {269, "269 - Rejeição: Tipo de atividade inválida"},
    {270, "270 - Rejeição: Chave de acesso do CFe a ser cancelado inválido."},
    {271, "271 - Rejeição: Ambiente informado no CF-e difere do Ambiente de recebimento cadastrado."},
    {272, "272 - Rejeição: Valor do troco negativo."},
    {273, "273 - Rejeição: Serviço Solicitado Inválido"},
    {274, "274 - Rejeição: Equipamento não possui declaração de posse"},
    {275, "275 - Rejeição: Status do equipamento diferente de Fabricado"},
    {276, "276 - Rejeição: Diferença de dias entre a data de emissão e de recepção maior que o prazo legal"},
    {277, "277 - Rejeição: CNPJ do emitente não está ativo junto à Sefaz na data de emissão"},
    {278, "278 - Rejeição: IE do emitente não está ativa junto à Sefaz na data de emissão"},
    {279, "279 - Reservado"},
    {280, "280 - Rejeição: Certificado Transmissor Inválido "},
    {281, "281 - Rejeição: Certificado Transmissor Data Validade"},
    {282, "282 - Rejeição: Certificado Transmissor sem CNPJ "},
    {283, "283 - Rejeição: Certificado Transmissor - erro Cadeia de Certificação"},
    {284, "284 - Rejeição: Certificado Transmissor revogado "},
    {285, "285 - Rejeição: Certificado Transmissor difere ICP-Brasil"},
    {286, "286 - Rejeição: Certificado Transmissor erro no acesso a LCR"},
    {287, "287 - Rejeição: Código Município do FG - ISSQN: dígito inválido. Exceto os códigos descritos no Anexo 2 que apresentam dígito inválido."},
    {288, "288 - Rejeição: Data de emissão do CF-e-SAT a ser cancelado inválida"},
    {289, "289 - Rejeição: Código da UF informada diverge da UF solicitada"},
    {290, "290 - Rejeição: Certificado Assinatura inválido "},
    {291, "291 - Rejeição: Certificado Assinatura Data Validade"},
    {292, "292 - Rejeição: Certificado Assinatura sem CNPJ"},
    {293, "293 - Rejeição: Certificado Assinatura - erro Cadeia de Certificação"},
    {294, "294 - Rejeição: Certificado Assinatura revogado"},
    {295, "295 - Rejeição: Certificado Raiz difere dos Válidos"},
    {296, "296 - Rejeição: Certificado Assinatura erro no acesso a LCR"},
    {297, "297 - Rejeição: Assinatura difere do calculado"},
    {298, "298 - Rejeição: Assinatura difere do padrão do Projeto"},
    {299, "299 - Rejeição: Hora de emissão do CF-e-SAT a ser cancelado inválida"},
    {402, "402 - Rejeição: XML da área de dados com codificação diferente de UTF-8"},
    {403, "403 - Rejeição: Versão do leiaute do CF-e-SAT não é válida"},
    {404, "404 - Rejeição: Uso de prefixo de namespace não permitido"},
    {405, "405 - Alerta: Versão do leiaute do CF-e-SAT não é a mais atual"},
    {406, "406 - Rejeição: Versão do Software Básico do SAT não é valida."},
    {407, "407 - Rejeição: Indicador de CF-e-SAT cancelamento inválido (diferente de „C? e „?)"},
    {408, "408 - Rejeição: Valor total do CF-e-SAT maior que o somatório dos valores de Meio de Pagamento empregados em seu pagamento."},
    {409, "409 - Rejeição: Valor total do CF-e-SAT supera o máximo permitido no arquivo de Parametrização de Uso"},
    {410, "410 - Rejeição: UF informada no campo cUF não é atendida pelo Web Service"},
    {411, "411 - Rejeição: Campo versaoDados inexistente no elemento cfeCabecMsg do SOAP Header"},
    {412, "412 - Rejeição: CFe de cancelamento não corresponde ao CFe anteriormente gerado"},
    {420, "420 - Rejeição: Cancelamento para CF-e-SAT já cancelado"},
    {450, "450 - Rejeição: Modelo da CF-e-SAT diferente de 59"},
    {451, "451 - Reservado"},
    {452, "452 - Rejeição: número de série do SAT inválido ou não autorizado."},
    {453, "453 - Rejeição: Ambiente de processamento inválido (diferente de 1 e 2)"},
    {454, "454 - Rejeição: CNPJ da Software House inválido"},
    {455, "455 - Rejeição: Assinatura do Aplicativo Comercial não é válida."},
    {456, "456 - Rejeição: Código de Regime tributário invalido"},
    {457, "457 - Rejeição: Código de Natureza da Operação para ISSQN inválido"},
    {458, "458 - Reservado"},
    {459, "459 - Rejeição: Código do produto ou serviço em branco"},
    {460, "460 - Rejeição: GTIN do item (N) inválido"},
    {461, "461 - Rejeição: Descrição do produto ou serviço em branco"},
    {462, "462 - Rejeição: CFOP não é de operação de saída prevista para CF-e-SAT"},
    {463, "463 - Rejeição: Unidade comercial do produto ou serviço em branco"},
    {464, "464 - Rejeição: Quantidade Comercial do item (N) inválido"},
    {465, "465 - Rejeição: Valor unitário do item (N) inválido"},
    {466, "466 - Rejeição: Valor bruto do item (N) difere de quantidade * Valor Unitário, considerando regra de arred/trunc."},
    {467, "467 - Rejeição: Regra de calculo do item (N) inválida"},
    {468, "468 - Rejeição: Valor do desconto do item (N) inválido"},
    {469, "469 - Rejeição: Valor de outras despesas acessórias do item (N) inválido."},
    {470, "470 - Rejeição: Valor líquido do Item do CF-e difere de Valor Bruto de Produtos e Serviços - desconto + Outras Despesas Acessórias – rateio do desconto sobre subtotal + rateio do acréscimo sobre subtotal "},
    {471, "471 - Rejeição: origem da mercadoria do item (N) inválido (difere de 0, 1, 2, 3, 4, 5, 6 e 7)"},
    {472, "472 - Rejeição: CST do Item (N) inválido (diferente de 00, 20, 90)"},
    {473, "473 - Rejeição: Alíquota efetiva do ICMS do item (N) inválido."},
    {474, "474 - Rejeição: Valor líquido do ICMS do Item (N) difere de Valor do Item * Aliquota Efetiva"},
    {475, "475 - Rejeição: CST do Item (N) inválido (diferente de 40 e 41 e 50 e 60)"},
    {476, "476 - Rejeição: Código de situação da operação - Simples Nacional - do Item (N) inválido (diferente de 102, 300 e 500)"},
    {477, "477 - Rejeição: Código de situação da operação - Simples Nacional - do Item (N) inválido (diferente de 900)"},
    {478, "478 - Rejeição: Código de Situação Tributária do PIS Inválido (diferente de 01 e 02)"},
    {479, "479 - Rejeição: Base de cálculo do PIS do item (N) inválido."},
    {480, "480 - Rejeição: Alíquota do PIS do item (N) inválido."},
    {481, "481 - Rejeição: Valor do PIS do Item (N) difere de Base de Calculo * Aliquota do PIS"},
    {482, "482 - Rejeição: Código de Situação Tributária do PIS Inválido (diferente de 03)"},
    {483, "483 - Rejeição: Qtde Vendida do item (N) inválido."},
    {484, "484 - Rejeição: Alíquota do PIS em R$ do item (N) inválido."},
    {485, "485 - Rejeição: Valor do PIS do Item (N) difere de Qtde Vendida* Aliquota do PIS em R$"},
    {486, "486 - Rejeição: Código de Situação Tributária do PIS Inválido (diferente de 04, 06, 07, 08 e 09)"},
    {487, "487 - Rejeição: Código de Situação Tributária do PIS inválido (diferente de 49)"},
    {488, "488 - Rejeição: Código de Situação Tributária do PIS Inválido (diferente de 99)"},
    {489, "489 - Rejeição: Valor do PIS do Item (N) difere de Qtde Vendida* Aliquota do PIS em R$ e difere de Base de Calculo * Aliquota do PIS"},
    {490, "490 - Rejeição: Código de Situação Tributária da COFINS Inválido (diferente de 01 e 02)"},
    {491, "491 - Rejeição: Base de cálculo do COFINS do item (N) inválido."},
    {492, "492 - Rejeição: Alíquota da COFINS do item (N) inválido."},
    {493, "493 - Rejeição: Valor da COFINS do Item (N) difere de Base de Calculo * Aliquota da COFINS"},
    {494, "494 - Rejeição: Código de Situação Tributária da COFINS Inválido (diferente de 03)"},
    {495, "495 - Rejeição: Valor do COFINS do Item (N) difere de Qtde Vendida* Aliquota do COFINS em R$ e difere de Base de Calculo * Aliquota do COFINS"},
    {496, "496 - Rejeição: Alíquota da COFINS em R$ do item (N) inválido."},
    {497, "497 - Rejeição: Valor da COFINS do Item (N) difere de Qtde Vendida* Aliquota da COFINS em R$"},
    {498, "498 - Rejeição: Código de Situação Tributária da COFINS Inválido (diferente de 04, 06, 07, 08 e 09)"},
    {499, "499 - Rejeição: Código de Situação Tributária da COFINS Inválido (diferente de 49)"},
    {500, "500 - Rejeição: Código de Situação Tributária da COFINS Inválido (diferente de 99)"},
    {501, "501 - Rejeição: Operação com tributação de ISSQN sem informar a Inscrição Municipal"},
    {502, "502 - Rejeição: Erro na Chave de Acesso - Campo Id não corresponde à concatenação dos campos correspondentes"},
    {503, "503 - Rejeição: Valor das deduções para o ISSQN do item (N) inválido."},
    {504, "504 - Rejeição: Valor da Base de Calculo do ISSQN do Item (N) difere de Valor do Item - Valor das deduções"},
    {505, "505 - Rejeição: Alíquota efetiva do ISSQN do item (N) não é maior ou igual a 2,00 (2%) e menor ou igual a 5,00 (5%)."},
    {506, "506 - Valor do ISSQN do Item (N) difere de Valor da Base de Calculo do ISSQN * Alíquota Efetiva do ISSQN"},
    {507, "507 - Rejeição: Indicador de rateio para ISSQN inválido"},
    {508, "508 - Rejeição: Item da lista de Serviços do ISSQN do item (N) inválido."},
    {509, "509 - Rejeição: Código municipal de Tributação do ISSQN do Item (N) em branco."},
    {510, "510 - Rejeição: Código de Natureza da Operação para ISSQN inválido"},
    {511, "511 - Rejeição: Indicador de Incentivo Fiscal do ISSQN do item (N) inválido (diferente de 1 e 2)"},
    {512, "512 - Rejeição: Total do PIS difere do somatório do PIS dos itens"},
    {513, "513 - Rejeição: Total do COFINS difere do somatório do COFINS dos itens"},
    {514, "514 - Rejeição: Total do PIS-ST difere do somatório do PIS-ST dos itens"},
    {515, "515 - Rejeição: Total do COFINS-STdifere do somatório do COFINS-ST dos itens"},
    {516, "516 - Rejeição: Total de Outras Despesas Acessórias difere do somatório de Outras Despesas Acessórias (acréscimo) dos itens"},
    {517, "517 - Rejeição: Total dos Itens difere do somatório do valor líquido dos itens"},
    {518, "518 - Rejeição: Informado grupo de totais do ISSQN sem informar grupo de valores de ISSQN"},
    {519, "519 - Rejeição: Total da BC do ISSQN difere do somatório da BC do ISSQN dos itens"},
    {520, "520 - Rejeição: Total do ISSQN difere do somatório do ISSQN dos itens"},
    {521, "521 - Rejeição: Total do PIS sobre serviços difere do somatório do PIS dos itens de serviços"},
    {522, "522 - Rejeição: Total do COFINS sobre serviços difere do somatório do COFINS dos itens de serviços"},
    {523, "523 - Rejeição: Total do PIS-ST sobre serviços difere do somatório do PIS-ST dos itens de serviços"},
    {524, "524 - Rejeição: Total do COFINS-ST sobre serviços difere do somatório do COFINS-ST dos itens de serviços"},
    {525, "525 - Rejeição: Valor de Desconto sobre total inválido."},
    {526, "526 - Rejeição: Valor de Acréscimo sobre total inválido."},
    {527, "527 - Rejeição: Código do Meio de Pagamento inválido"},
    {528, "528 - Rejeição: Valor do Meio de Pagamento inválido."},
    {529, "529 - Rejeição: Valor de desconto sobre subtotal difere do somatório dos seus rateios nos itens."},
    {530, "530 - Rejeição: Operação com tributação de ISSQN sem informar a Inscrição Municipal"},
    {531, "531 - Rejeição: Valor de acréscimo sobre subtotal difere do somatório dos seus rateios nos itens."},
    {532, "532 - Rejeição: Total do ICMS difere do somatório dos itens"},
    {533, "533 - Rejeição: Valor aproximado dos tributos do CF-e-SAT – Lei 12741/12 inválido"},
    {534, "534 - Rejeição: Valor aproximado dos tributos do Produto ou serviço – Lei 12741/12 inválido."},
    {535, "535 - Rejeição: código da credenciadora de cartão de débito ou crédito inválido"},
    {536, "536 - Reservado"},
    {537, "537 - Rejeição: Total do Desconto difere do somatório dos itens"},
    {538, "538 - Reservado"},
    {539, "539 - Rejeição: Duplicidade de CF-e-SAT, com diferença na Chave de Acesso [99999999999999999999999999999999999999999]"},
    {540, "540 - Rejeição: CNPJ da Software House + CNPJ do emitente assinado no campo “signAC” difere do informado no campo “CNPJvalue” "},
    {555, "555 - Rejeição: Tipo autorizador do protocolo diverge do Órgão Autorizador"},
    {564, "564 - Rejeição: Total dos Produtos ou Serviços difere do somatório do valor dos Produtos ou Serviços dos itens"},
    {600, "600 - Serviço Temporariamente Indisponível"},
    {602, "602 - Rejeição: Status do equipamento não permite ativação"},
    {603, "603 - Arquivo inválido"},
    {604, "604 - Erro desconhecido na verificação de comandos"},
    {605, "605 - Tamanho do arquivo inválido"},
    {606, "606 - Nova redação, efeitos a partir de 01.07.18: Equipamento SAT deve interromper todas as tentativas de conexões com a SEFAZ por 5 minutos"},
    {607, nullptr}, // no public wording
    {608, nullptr}, // no public wording
    {609, nullptr}, // no public wording
    {610, nullptr}, // no public wording
    {611, "611 - Nova redação, efeitos a partir de 01.07.18: Equipamento SAT deve interromper todas as tentativas de conexões com a SEFAZ por 24 horas"},
    {751, nullptr}, // no public wording
    {752, nullptr}, // no public wording
    {753, "753 - Nova redação, efeitos a partir de 01.07.18: Alerta: Código ANP fora da data de vigência."},
    {999, "999 - Rejeição: Erro não catalogado"},
};
// clang-format on

} // namespace

// Gives a displayable text for any integer, and never an empty one. There are four ways out, tried
// in this order: the fixed text for -1, the bare number for a code without a row, the row's
// wording, and a generic sentence for a row without wording. The result is a string of its own, so
// callers may keep or change it without touching the table.
QString sefazReturnText(int code)
{
    // Must come before the search, because -1 has no row: without this test it would be treated as
    // an unknown code and shown as "-1". The outcome switch has a matching case for -1, and the
    // two should change together so that the text and the outcome keep agreeing.
    if (code == -1)
        return QStringLiteral("Em processamento");
    // Finds the first row whose code is not less than the one asked for, which relies on the rows
    // being ascending. The comparison takes a row on the left and a plain int on the right because
    // that is the order in which lower_bound passes them, so no dummy row has to be built for the
    // search. For 204 it stops at the row for 204; for 150, which falls in the gap after 133, it
    // stops at the row for 199.
    const auto found = std::lower_bound(std::begin(kReturnCodes), std::end(kReturnCodes), code,
                                        [](const ReturnCodeRow& row, int value) { return row.code < value; });
    // The search returns a position, not a match, so both tests are needed. A code above the last
    // row, such as 1000, gives the end position, which must be ruled out before the row is read;
    // the short-circuit of the "or" makes sure of that. A code in a gap or below the first row
    // gives a neighbour: 150 lands on 199 and 50 lands on 100, and without the second test they
    // would show that neighbour's wording. Such codes are returned as digits alone, for example
    // "150".
    if (found == std::end(kReturnCodes) || found->code != code)
        return QString::number(code);
    // Tells rows with wording from listed codes without it. Skipping the test would turn a null
    // pointer into an empty text, and the user would lose even the number. The bytes are decoded
    // explicitly as UTF-8 because many wordings hold accented letters and dashes, so the compiler
    // must also keep these narrow literals in UTF-8.
    if (found->text)
        return QString::fromUtf8(found->text);
    // Reached only by a listed code whose wording is null. It rebuilds the "code - text" shape of
    // the table's wordings, so 607 reads "607 - código sem descrição neste programa" and lines up
    // with its neighbours. The accented letters depend on the compiler reading this source as
    // UTF-8.
    return QString::number(code) + QStringLiteral(" - código sem descrição neste programa");
}

// Sorts a code into authorised, in process or rejected. The two favourable groups are listed one
// by one and everything else falls through to rejected, so a code added to the table counts as a
// rejection until it is also given a case here. The wording plays no part: a listed code without a
// description is classified by its number alone.
SefazOutcome sefazOutcome(int code)
{
    // The cases are exact values; the single range, 606 to 611, is tested under the default label
    // because standard C++ has no case ranges. Case labels must be unique, so a code moved to
    // another group has to be removed from its old one or the switch will not compile.
    switch (code) {
    // The first four cases cover sales and cancellations alike. The outcome does not say which it
    // was: 100 and 101 both end as Authorised and share the same display word, so a caller that
    // must tell them apart has to look at the code itself.
    case 100: // processed
    case 101: // cancellation processed
    case 102: // processed, inconsistencies to check
    case 103: // cancellation processed, inconsistencies to check
    // These five are the codes whose wording in the table is marked "Alerta" where the surrounding
    // ones say "Rejeição". They sit among the rejections by number, so without cases of their own
    // they would be reported as rejected: 234, a blank recipient name, is authorised, while its
    // neighbour 235, an invalid recipient CNPJ, is not.
    case 231: // alerts: the receipt goes through
    case 234:
    case 242:
    case 405:
    case 753:
        return SefazOutcome::Authorised;
    // The only negative value with a meaning here. It pairs with the "Em processamento" text, so
    // both functions describe the same waiting state; any other negative number goes to the
    // default and is rejected.
    case -1:  // no answer yet
    // Codes 105 to 107 speak about the lot and not about a receipt in it, so none of them is final
    // for the receipt. The next number, 108, reports a lot that was not found and is left to the
    // default.
    case 105: // lot received
    case 106: // lot processed, the receipt's own answer still to come
    case 107: // lot in processing
    case 116: // basic software update pending
    case 119: // SEFAZ commands pending
    // The wording of 123 and 124 asks for transmission to be postponed, which is not a refusal of
    // the content. Counting them as rejected would show a final answer where one is still to come.
    case 123: // lot transmission postponed
    case 124: // receipt transmission postponed
    // Kept as a separate case because it does not adjoin the range tested below: 601 to 605 lie
    // between them and are rejected, so widening that range down to 600 would change their
    // outcome.
    case 600: // service temporarily unavailable
        return SefazOutcome::InProcess;
    // Takes every code without a case. The range check has to precede the final return, and both
    // its ends are included: 605 is rejected, 606 and 611 are in process, 612 is rejected again.
    // Codes 607 to 610 have no wording in the table, yet they get the same outcome as the two
    // described codes on either side of them.
    default:
        // The device is told to stop its connections for a while: it sends again later.
        if (code >= 606 && code <= 611)
            return SefazOutcome::InProcess;
        // The catch-all, so an unrecognised code is never shown as authorised. Explicit rejections
        // such as 204, the uncatalogued error 999, listed codes without wording such as 130, and
        // numbers with no row at all, such as 0, end here.
        return SefazOutcome::Rejected;
    }
}

// Maps an outcome to the lower-case Portuguese word for it. The words are fixed literals and not
// translated, so any code that compares against them depends on this exact spelling.
QString sefazOutcomeName(SefazOutcome outcome)
{
    // Has no default label on purpose of coverage: compilers that check switches over enumerations
    // can then warn when an enumerator is added without a case here.
    switch (outcome) {
    case SefazOutcome::Authorised:
        return QStringLiteral("autorizado");
    case SefazOutcome::InProcess:
        return QStringLiteral("processando");
    // Leaves the switch instead of returning, so that the function has one final return that also
    // serves a value matching no case. Control therefore reaches the end with a result whatever
    // the argument holds.
    case SefazOutcome::Rejected:
        break;
    }
    // Serves both the Rejected outcome and any value outside the named cases, in keeping with the
    // classification above, where whatever is not recognised counts as rejected.
    return QStringLiteral("rejeitado");
}

// Exposes the table's size without exposing the table, which is private to this source file
// through its unnamed namespace. Rows without wording are counted too; -1 is not, since it has no
// row.
int sefazReturnCodeCount()
{
    // The size is taken from the array's type at compile time, so it follows the table when rows
    // are added or removed. The cast only turns the unsigned result into the int that the function
    // returns.
    return int(std::size(kReturnCodes));
}

} // namespace quillmark
